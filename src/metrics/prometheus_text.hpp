#pragma once
// Prometheus' text exposition format (version 0.0.4): a family of samples under its HELP and TYPE lines.

#include <string>
#include <utility>
#include <vector>

namespace rigd::metrics {

inline constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
    std::string suffix;  // "" or, for a histogram, "_bucket", "_sum", "_count"
    Labels labels;
    double value = 0;
};

struct MetricFamily {
    std::string name;
    std::string help;
    std::string type;  // "gauge", "counter" or "histogram"
    std::vector<Sample> samples;

    MetricFamily& add(double value, Labels labels = {}) {
        samples.push_back(Sample{"", std::move(labels), value});
        return *this;
    }
};

// The families one after the other; a family without samples is left out.
std::string exposition(const std::vector<MetricFamily>& families);

// A sample value as the format writes it: "NaN", "+Inf", "-Inf", or the shortest decimal that reads back.
std::string sample_value(double value);

}  // namespace rigd::metrics
