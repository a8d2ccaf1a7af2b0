/*
 * Tests the metrics text exposition. HELP text and label values are escaped, a family without
 * samples is left out, and non-finite and large values have their own spellings. The HTTP duration
 * histogram is checked to be cumulative.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/http_metrics.hpp"
#include "metrics/prometheus_text.hpp"

namespace rigd::metrics {
namespace {

TEST(MetricsText, FamiliesWithEscapedHelpAndLabels) {
    // HELP escapes backslash and line feed. Label values also escape double quotes.
    MetricFamily family{"rigd_demo_ratio", "A help text with a \\ and a\nline feed.", "gauge", {}};
    family.add(0.25, {{"name", "say \"hi\"\\\n"}, {"gpu", "0"}});
    // A sample without labels prints the bare metric name.
    family.add(std::numeric_limits<double>::quiet_NaN());
    MetricFamily empty{"rigd_empty", "Left out.", "gauge", {}};
    EXPECT_EQ(exposition({family, empty}),
              "# HELP rigd_demo_ratio A help text with a \\\\ and a\\nline feed.\n"
              "# TYPE rigd_demo_ratio gauge\n"
              "rigd_demo_ratio{name=\"say \\\"hi\\\"\\\\\\n\",gpu=\"0\"} 0.25\n"
              "rigd_demo_ratio NaN\n");
    EXPECT_EQ(sample_value(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(sample_value(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(sample_value(3), "3");
    // Large values use exponent form, as shown by "1e+21" for 1e21.
    EXPECT_EQ(sample_value(1e21), "1e+21");
}

// The 3 ms request counts in every bucket from 0.005 up. The 70 ms one first counts at 0.1, and
// the 20 s one only at +Inf. The recorder is shared state, so the test uses its own route and
// searches for lines instead of comparing the whole text.
TEST(MetricsText, DurationHistogramIsCumulative) {
    HttpMetrics::record("GET", "/histogram_test", 200, std::chrono::milliseconds(3));
    HttpMetrics::record("GET", "/histogram_test", 200, std::chrono::milliseconds(70));
    HttpMetrics::record("GET", "/histogram_test", 500, std::chrono::seconds(20));
    const std::string text = exposition(HttpMetrics::families());
    for (const char* line : {
             "rigd_http_requests_total{method=\"GET\",route=\"/histogram_test\",status=\"200\"} 2\n",
             "rigd_http_requests_total{method=\"GET\",route=\"/histogram_test\",status=\"500\"} 1\n",
             "rigd_http_request_duration_seconds_bucket{method=\"GET\",route=\"/histogram_test\",le=\"0.005\"} 1\n",
             "rigd_http_request_duration_seconds_bucket{method=\"GET\",route=\"/histogram_test\",le=\"0.05\"} 1\n",
             "rigd_http_request_duration_seconds_bucket{method=\"GET\",route=\"/histogram_test\",le=\"0.1\"} 2\n",
             "rigd_http_request_duration_seconds_bucket{method=\"GET\",route=\"/histogram_test\",le=\"10\"} 2\n",
             "rigd_http_request_duration_seconds_bucket{method=\"GET\",route=\"/histogram_test\",le=\"+Inf\"} 3\n",
             "rigd_http_request_duration_seconds_count{method=\"GET\",route=\"/histogram_test\"} 3\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace rigd::metrics
