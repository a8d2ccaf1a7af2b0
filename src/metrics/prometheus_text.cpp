/*
 * Renders metric families as Prometheus text. Each family gets a HELP and a TYPE line, then one
 * line per sample: the family name with its suffix, optional braced labels, and the value.
 */
#include "metrics/prometheus_text.hpp"

#include <charconv>
#include <cmath>

namespace rigd::metrics {

namespace {

// Backslash and newline are escaped everywhere, a double quote only inside label values (quote
// true). So a"b becomes a\"b in a label but stays as it is in HELP.
std::string escaped(const std::string& text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string sample_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[64];
    // std::to_chars with no format gives the shortest text that reads back to the same double, so
    // 2.5 gives "2.5" and 10 gives "10".
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

std::string exposition(const std::vector<MetricFamily>& families) {
    std::string out;
    for (const MetricFamily& family : families) {
        // A family with no samples writes not even its HELP and TYPE lines.
        if (family.samples.empty()) continue;
        out += "# HELP " + family.name + " " + escaped(family.help, false) + "\n";
        out += "# TYPE " + family.name + " " + family.type + "\n";
        for (const Sample& sample : family.samples) {
            out += family.name + sample.suffix;
            if (!sample.labels.empty()) {
                out += '{';
                for (std::size_t i = 0; i < sample.labels.size(); ++i) {
                    if (i > 0) out += ',';
                    out += sample.labels[i].first + "=\"" + escaped(sample.labels[i].second, true) + '"';
                }
                out += '}';
            }
            out += ' ' + sample_value(sample.value) + '\n';
        }
    }
    return out;
}

}  // namespace rigd::metrics
