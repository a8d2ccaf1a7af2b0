/*
 * Recommends models for a set of documents. detect_language runs the worker's language detection
 * through an inline script under the validation environment's interpreter and reads the language
 * from the script's last output line. Recommend_models looks that language up in a fixed table of
 * six memory tiers and answers the list of the largest tier that fits the GPU memory and is not
 * empty. Both throw RecommendationError with texts prefixed by status layers, which the route
 * passes on.
 */
#include "datasets/recommendation.hpp"

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <map>

#include "common/child_process.hpp"
#include "json/json_parse.hpp"
#include "runtime/runtime_environment.hpp"

namespace rigd::datasets {
namespace bj = boost::json;

namespace {

using Tiers = std::array<std::vector<std::string>, 6>;  // 8, 16, 24, 48, 80, 96 GB
// Thresholds in GB, index for index with the six lists of each Tiers row.
constexpr std::array<std::int64_t, 6> kTierGb = {8, 16, 24, 48, 80, 96};

// The function-local statics are built once, on first use, and then shared by every call.
const std::map<std::string, Tiers>& model_table() {
    // These lists are shared by the two languages whose rows are the same.
    static const std::vector<std::string> fr_es_8 = {"meta-llama/Llama-3.2-3B-Instruct",
                                                     "meta-llama/Llama-3.2-1B-Instruct", "google/gemma-2-2b-it"};
    static const std::vector<std::string> fr_es_16 = {
        "meta-llama/Llama-3.2-3B-Instruct",  "meta-llama/Llama-3.2-1B-Instruct",
        "mistralai/Mistral-Nemo-Instruct-2407", "mistralai/Mistral-7B-Instruct-v0.3",
        "google/gemma-2-9b-it",              "meta-llama/Meta-Llama-3-8B-Instruct",
        "meta-llama/Llama-2-7b-chat-hf",     "meta-llama/Llama-2-13b-chat-hf"};
    static const std::vector<std::string> fr_es_48 = {"meta-llama/Llama-3.2-3B-Instruct",
                                                      "meta-llama/Llama-3.2-1B-Instruct",
                                                      "mistralai/Mistral-Nemo-Instruct-2407",
                                                      "mistralai/Mistral-7B-Instruct-v0.3"};
    // An empty list means the language has no models for that tier. The lookup skips it, so a
    // machine in that range gets the nearest lower tier that has models.
    static const std::map<std::string, Tiers> table = {
        {"en",
         {{{"meta-llama/Llama-3.2-3B-Instruct", "gemma-3-4b-it", "google/gemma-2-2b-it"},
           {"meta-llama/Llama-3.2-3B-Instruct", "gemma-3-4b-it", "mistralai/Mistral-Nemo-Instruct-2407",
            "mistralai/Mistral-7B-Instruct-v0.3", "google/gemma-2-9b-it", "meta-llama/Meta-Llama-3-8B-Instruct",
            "meta-llama/Llama-2-7b-chat-hf", "meta-llama/Llama-2-13b-chat-hf"},
           {},
           {"meta-llama/Llama-3.2-3B-Instruct", "gemma-3-4b-it", "mistralai/Mistral-Nemo-Instruct-2407",
            "mistralai/Mistral-7B-Instruct-v0.3"},
           {},
           {}}}},
        {"zh-tw",
         {{{}, {"yentinglin/Llama-3-Taiwan-8B-Instruct", "yentinglin/Llama-3-Taiwan-8B-Instruct-128k"}, {}, {}, {}, {}}}},
        {"zh-cn",
         {{{"Qwen/Qwen3-4B", "Qwen/Qwen2.5-3B-Instruct"},
           {"Qwen/Qwen3-4B", "Qwen/Qwen2.5-3B-Instruct", "Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2-7B-Instruct"},
           {},
           {"Qwen/Qwen3-4B", "Qwen/Qwen3-8B", "Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-14B-Instruct"},
           {"Qwen/Qwen3-8B", "Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-14B-Instruct", "Qwen/Qwen2.5-32B-Instruct"},
           {}}}},
        {"de",
         {{{"Qwen/Qwen3-4B", "gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct", "meta-llama/Llama-3.2-1B-Instruct"},
           {"Qwen/Qwen3-4B", "gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct", "meta-llama/Llama-3.2-1B-Instruct",
            "mistralai/Mistral-Nemo-Instruct-2407", "mistralai/Mistral-7B-Instruct-v0.3",
            "meta-llama/Meta-Llama-3-8B-Instruct"},
           {},
           {"Qwen/Qwen3-4B", "Qwen/Qwen3-8B", "gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct",
            "meta-llama/Llama-3.2-1B-Instruct", "mistralai/Mistral-Nemo-Instruct-2407",
            "mistralai/Mistral-7B-Instruct-v0.3"},
           {},
           {}}}},
        {"ja",
         {{{"gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct"},
           {"gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct", "meta-llama/Meta-Llama-3-8B-Instruct",
            "mistralai/Mistral-Nemo-Instruct-2407", "mistralai/Mistral-7B-Instruct-v0.3",
            "meta-llama/Llama-2-7b-chat-hf", "meta-llama/Llama-2-13b-chat-hf"},
           {},
           {"gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct", "meta-llama/Meta-Llama-3-8B-Instruct",
            "mistralai/Mistral-Nemo-Instruct-2407", "mistralai/Mistral-7B-Instruct-v0.3"},
           {},
           {}}}},
        {"ko",
         {{{"gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct", "meta-llama/Meta-Llama-3-8B-Instruct"},
           {"gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct", "meta-llama/Meta-Llama-3-8B-Instruct",
            "meta-llama/Meta-Llama-3-8B-Instruct", "mistralai/Mistral-Nemo-Instruct-2407",
            "mistralai/Mistral-7B-Instruct-v0.3"},
           {},
           {"gemma-3-4b-it", "meta-llama/Llama-3.2-3B-Instruct", "meta-llama/Meta-Llama-3-8B-Instruct",
            "mistralai/Mistral-Nemo-Instruct-2407", "mistralai/Mistral-7B-Instruct-v0.3"},
           {},
           {}}}},
        {"fr", {{fr_es_8, fr_es_16, {}, fr_es_48, {}, {}}}},
        {"es", {{fr_es_8, fr_es_16, {}, fr_es_48, {}, {}}}},
    };
    return table;
}

// The worker's detection, called in the validation environment; prints {"language": code} or {"error": text}.
constexpr const char* kDetection = R"(
import json, sys
sys.path.insert(0, sys.argv[1])
from core_llm_produce_dataset import Detect_language
try:
    print(json.dumps({"language": Detect_language(json.loads(sys.argv[2]), 3000, 200)}))
except Exception as error:
    print(json.dumps({"error": str(error)}))
)";

}  // namespace

// The tiers are scanned in rising order, and the last one that fits and has models wins. For
// example, for "en" with 32 GB, the 8 and 16 tiers fit, 24 fits but is empty, and 48 does not fit,
// so the 16 GB list is answered. For "zh-tw" with 8 GB, only the empty 8 tier fits, so the
// too-small error is thrown.
std::vector<std::string> Recommend_models(const std::string& language, std::int64_t gpu_memory_gb) {
    const std::string layer = "500: ERROR in Recommend_models(): 500: ";
    const auto row = model_table().find(language);
    // An unsupported language is checked before memory, so it is reported even on a large GPU.
    if (row == model_table().end()) throw RecommendationError(layer + "Not support the language");
    const std::vector<std::string>* fitting = nullptr;
    for (std::size_t tier = 0; tier < kTierGb.size(); ++tier) {
        if (kTierGb[tier] <= gpu_memory_gb && !row->second[tier].empty()) fitting = &row->second[tier];
    }
    if (fitting == nullptr) throw RecommendationError(layer + "Your GPU memory is too small to support our model");
    return *fitting;
}

std::string detect_language(const Settings& settings, const std::vector<std::string>& documents) {
    const runtime::RuntimeEnvironment environment = runtime::activate_validation_environment(settings);
    // The folder of the worker's module, which the script puts first on the import path.
    const std::filesystem::path worker_dir = std::filesystem::path(settings.load_finetune_path("lib_dir_path").value()) /
                                             "lib" / "source" / "core" / "llm_produce_dataset";
    bj::array files;
    // The document paths go to the script as one JSON array argument, which the script decodes
    // with json.loads.
    for (const auto& document : documents) files.emplace_back(document);
    ProcessOptions options;
    // With -c, the script sees the worker folder as sys.argv[1] and the paths as sys.argv[2].
    options.argv = {environment.python.string(), "-c", kDetection, worker_dir.string(), bj::serialize(files)};
    // error covers a failure to start or await the process within five minutes. A non-zero exit
    // status alone is judged by the output below.
    const auto [run, error] = run_and_capture(options, std::chrono::minutes(5));
    if (error) throw RecommendationError("500: ERROR in Detect_language(): " + error.message());
    boost::system::error_code ec;
    // Only the last non-empty line of standard output is parsed, so earlier prints from the
    // libraries are ignored. For example, "note\n{"language": "en"}\n\n" reduces to {"language":
    // "en"}.
    std::string last_line = run.out;
    while (!last_line.empty() && last_line.back() == '\n') last_line.pop_back();
    last_line = last_line.substr(last_line.rfind('\n') == std::string::npos ? 0 : last_line.rfind('\n') + 1);
    const bj::value answer = json::parse(last_line, ec);
    // No parsable object means the script died before printing. The exit status and the first 2000
    // characters of standard error are reported.
    if (ec || !answer.is_object()) {
        throw RecommendationError("500: ERROR in Detect_language(): the detection ended with status " +
                                  std::to_string(run.status) + ": " + run.err.substr(0, 2000));
    }
    // A string "language" wins; otherwise the script reported an error.
    if (const bj::value* language = answer.get_object().if_contains("language"); language && language->is_string()) {
        return std::string(language->get_string());
    }
    const bj::value* failure = answer.get_object().if_contains("error");
    // The script's error text is passed on, or nothing after the prefix when it sent no string.
    throw RecommendationError("500: " + (failure && failure->is_string() ? std::string(failure->get_string()) : ""));
}

}  // namespace rigd::datasets
