#pragma once
// What the HTTP server has answered: requests by method, route template and status, and how long the handlers took
// to give their answers, as a histogram. Process-wide; safe from any thread.

#include <chrono>
#include <string>
#include <vector>

#include "metrics/prometheus_text.hpp"

namespace rigd::metrics {

class HttpMetrics {
public:
    // The upper bounds of the duration buckets, in seconds (Prometheus' defaults).
    static const std::vector<double>& buckets();

    // `route` is the matched route's template ("/file/{name}.{ext}"), or "" for a request no route took.
    static void record(const std::string& method, const std::string& route, int status,
                       std::chrono::duration<double> took);
    static std::vector<MetricFamily> families();
};

}  // namespace rigd::metrics
