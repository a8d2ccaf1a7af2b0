#pragma once
// Which language models suit a set of documents on this machine: the documents' language, detected by the
// dataset worker's own detection in the validation environment, and a fixed table of models by language and
// total GPU memory.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/settings.hpp"

namespace rigd::datasets {

// A failure of the recommendation; its text is what follows "ErrorMessage: " in the answer.
struct RecommendationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The models of the largest memory tier (8, 16, 24, 48, 80, 96 GB) that fits in `gpu_memory_gb` and lists models
// for the language. Throws RecommendationError with the layered text of the failure: a language without models,
// or too little memory.
std::vector<std::string> Recommend_models(const std::string& language, std::int64_t gpu_memory_gb);

// The language most of the documents are written in, by the dataset worker's detection (chunk size 3000, overlap
// 200), run with the validation environment's interpreter. Blocking. Throws RecommendationError.
std::string detect_language(const Settings& settings, const std::vector<std::string>& documents);

}  // namespace rigd::datasets
