/*
 * Tests Recommend_models, which picks a model list by language and GPU memory in GB. The list
 * comes from the largest tier that fits within the memory and actually has models. Failures are
 * thrown as RecommendationError, whose message nests a 500 status at each layer.
 */
#include "datasets/recommendation.hpp"

#include <gtest/gtest.h>

namespace rigd::datasets {
namespace {

// Returns the error's message, or "no failure" if the call returns normally.
std::string failure_of(const std::string& language, std::int64_t memory) {
    try {
        Recommend_models(language, memory);
    } catch (const RecommendationError& error) {
        return error.what();
    }
    return "no failure";
}

TEST(DatasetRecommendation, TheLargestFittingTierWithModels) {
    const auto english_16 = Recommend_models("en", 16);
    // Memory of 24 falls back to the 16 GB list because the 24 GB tier is empty.
    EXPECT_EQ(Recommend_models("en", 24), english_16);  // the 24 GB tier lists nothing
    EXPECT_EQ(english_16.size(), 8u);
    EXPECT_EQ(Recommend_models("en", 50).front(), "meta-llama/Llama-3.2-3B-Instruct");
    EXPECT_EQ(Recommend_models("en", 50).size(), 4u);
    // Memory well above the top tier gets the same list as 50.
    EXPECT_EQ(Recommend_models("en", 200), Recommend_models("en", 50));
    EXPECT_EQ(Recommend_models("zh-tw", 16), (std::vector<std::string>{"yentinglin/Llama-3-Taiwan-8B-Instruct",
                                                                       "yentinglin/Llama-3-Taiwan-8B-Instruct-128k"}));
    EXPECT_EQ(Recommend_models("zh-cn", 80).back(), "Qwen/Qwen2.5-32B-Instruct");
    // French and Spanish share one list at this size.
    EXPECT_EQ(Recommend_models("fr", 16), Recommend_models("es", 16));
}

TEST(DatasetRecommendation, FailuresCarryTheirLayers) {
    // Memory of 8 GB is below the smallest zh-tw tier, and 0 is below every English tier. An
    // unsupported language fails even with 96 GB.
    EXPECT_EQ(failure_of("zh-tw", 8),
              "500: ERROR in Recommend_models(): 500: Your GPU memory is too small to support our model");
    EXPECT_EQ(failure_of("en", 0),
              "500: ERROR in Recommend_models(): 500: Your GPU memory is too small to support our model");
    EXPECT_EQ(failure_of("it", 96), "500: ERROR in Recommend_models(): 500: Not support the language");
}

}  // namespace
}  // namespace rigd::datasets
