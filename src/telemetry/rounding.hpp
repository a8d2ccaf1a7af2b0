#pragma once
// Decimal rounding of telemetry readings: to `digits` decimals on the exact binary value, halves to even, so
// a reading shows the digits Python's round(x, digits) gives. Pure.

#include <charconv>
#include <cmath>

namespace rigd::telemetry {

inline double round_decimals(double value, int digits) {
    if (!std::isfinite(value)) return value;
    // The fixed form with `digits` decimals is correctly rounded (ties to even) on the exact binary value;
    // reading it back gives the nearest double.
    char text[400];
    const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    if (printed.ec != std::errc{}) return value;
    double rounded = value;
    std::from_chars(text, printed.ptr, rounded);
    return rounded;
}

}  // namespace rigd::telemetry
