/*
 * Keeps process-wide HTTP request counts and duration histograms in one mutex-guarded State, which
 * record fills and families reads out. record bumps the (method, route, status) counter and the
 * per-bucket, non-cumulative count of the (method, route) histogram. families turns those counts
 * into Prometheus' cumulative _bucket series ending in +Inf, plus _sum and _count. Both take the
 * same lock, so a scrape never sees a request counted in one map and not yet in the other.
 */
#include "metrics/http_metrics.hpp"

#include <map>
#include <mutex>
#include <tuple>

namespace rigd::metrics {

namespace {

// total also counts requests slower than the last bound; those land in no bucket and show only in
// the +Inf bucket.
struct Durations {
    std::vector<unsigned long long> counts;  // per bucket, not cumulative
    double sum = 0;
    unsigned long long total = 0;
};

struct State {
    std::mutex mutex;
    // std::map keeps its keys sorted, so families writes the series in method, route, status order
    // on every scrape.
    std::map<std::tuple<std::string, std::string, int>, unsigned long long> requests;
    std::map<std::pair<std::string, std::string>, Durations> durations;
};

State& state() {
    static State instance;
    return instance;
}

// A request no route took is counted under one name, so random paths cannot grow the series without end.
std::string route_label(const std::string& route) { return route.empty() ? "unmatched" : route; }

}  // namespace

const std::vector<double>& HttpMetrics::buckets() {
    static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return bounds;
}

void HttpMetrics::record(const std::string& method, const std::string& route, int status,
                         std::chrono::duration<double> took) {
    const std::string label = route_label(route);
    State& s = state();
    const std::lock_guard lock(s.mutex);
    ++s.requests[{method, label, status}];
    Durations& durations = s.durations[{method, label}];
    // Sized on the first request of a (method, route) pair, with one count per bound.
    if (durations.counts.empty()) durations.counts.assign(buckets().size(), 0);
    const double seconds = took.count();
    // Only the first bound the time fits under is counted. For example, 0.03 s passes 0.005, 0.01
    // and 0.025 and lands in the 0.05 bucket, while 12 s lands in none.
    for (std::size_t i = 0; i < buckets().size(); ++i) {
        if (seconds <= buckets()[i]) {
            ++durations.counts[i];
            break;
        }
    }
    durations.sum += seconds;
    ++durations.total;
}

std::vector<MetricFamily> HttpMetrics::families() {
    MetricFamily requests{"rigd_http_requests_total", "HTTP requests answered, by method, route template and status.",
                          "counter", {}};
    MetricFamily durations{"rigd_http_request_duration_seconds",
                           "Time from a request's arrival to its answer's start (a stream's first byte).",
                           "histogram", {}};
    State& s = state();
    const std::lock_guard lock(s.mutex);
    for (const auto& [key, count] : s.requests) {
        const auto& [method, route, status] = key;
        requests.add(static_cast<double>(count), {{"method", method}, {"route", route}, {"status", std::to_string(status)}});
    }
    for (const auto& [key, series] : s.durations) {
        const auto& [method, route] = key;
        // Prometheus buckets are cumulative, so per-bucket counts 1, 0, 2 are written as 1, 1, 3.
        unsigned long long cumulative = 0;
        for (std::size_t i = 0; i < buckets().size(); ++i) {
            cumulative += series.counts[i];
            durations.samples.push_back(
                {"_bucket", {{"method", method}, {"route", route}, {"le", sample_value(buckets()[i])}},
                 static_cast<double>(cumulative)});
        }
        durations.samples.push_back(
            {"_bucket", {{"method", method}, {"route", route}, {"le", "+Inf"}}, static_cast<double>(series.total)});
        durations.samples.push_back({"_sum", {{"method", method}, {"route", route}}, series.sum});
        durations.samples.push_back({"_count", {{"method", method}, {"route", route}}, static_cast<double>(series.total)});
    }
    return {requests, durations};
}

}  // namespace rigd::metrics
