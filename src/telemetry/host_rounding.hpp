#pragma once
// Decimal rounding of the host readings: to `digits` decimals on the exact binary value, halves to even, so a
// reading shows the same digits as the dashboard has always shown (Python's round(x, digits)). Pure.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rigd::telemetry {

inline double round_host_value(double value, int digits) {
    if (!std::isfinite(value)) return value;
    // printf rounds the exact binary value correctly, ties to even; reading the digits back gives the double.
    const int size = std::snprintf(nullptr, 0, "%.*f", digits, value);
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", digits, value);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace rigd::telemetry
