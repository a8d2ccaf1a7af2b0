/*
 * Checks that rate_text turns pieces and seconds into a rate with one or two decimals, giving
 * "0.0" when seconds is zero or the rate is below 0.005.
 */
#include "inference/transformers_manager.hpp"

#include <gtest/gtest.h>

namespace rigd::inference {
namespace {

TEST(TransformersFooter, RateKeepsTwoDecimalsAtMostAndOneAtLeast) {
    const struct {
        long long pieces;
        double seconds;
        const char* text;
    } cases[] = {
        {25, 2.0, "12.5"}, {1234, 100.0, "12.34"}, {0, 0.0, "0.0"}, {5, 0.0, "0.0"},
        {10, 1.0, "10.0"}, {1, 3.0, "0.33"},       {2, 3.0, "0.67"}, {1, 1000.0, "0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_text(c.pieces, c.seconds), c.text) << c.pieces << "/" << c.seconds;
}

}  // namespace
}  // namespace rigd::inference
