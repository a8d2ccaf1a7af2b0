/*
 * Holds the fixed list of models offered for download and looks one up by its hub identifier. Each
 * entry's size is a text that run_download turns into bytes with size_to_bytes. Those bytes are
 * the 100 % mark the progress monitor measures the clone folder against.
 */
#include "downloads/catalogue.hpp"

namespace rigd::downloads {

// The function-local static is built once, on the first call, and C++ guarantees that first
// initialisation runs once even with several threads. Each call returns the same vector, so
// pointers that find_model hands out stay valid for the rest of the program.
const std::vector<CatalogueModel>& catalogue() {
    // The size of each complete clone on disk (the weights and the repository's own copy of them), as published.
    static const std::vector<CatalogueModel> models = {
        {"text-to-text", "Qwen/Qwen3-0.6B", "3.03612GB"},
        {"text-to-text", "Qwen/Qwen3-1.7B", "8.15657GB"},
        {"text-to-text", "Qwen/Qwen3-4B", "16.11954GB"},
        {"text-to-text", "Qwen/Qwen3-8B", "32.79260GB"},
        {"text-to-text", "Qwen/Qwen3-8B-Base", "32.77899GB"},
        {"text-to-text", "Qwen/Qwen3-14B", "59.10291GB"},
        {"text-to-text", "Qwen/Qwen3-14B-Base", "59.08929GB"},
        {"text-to-text", "Qwen/Qwen3-32B", "131.07826GB"},
        {"text-to-text", "Qwen/Qwen3-30B-A3B", "122.16445GB"},
        {"text-to-text", "Qwen/Qwen2.5-0.5B-Instruct", "1.99214GB"},
        {"text-to-text", "Qwen/Qwen2.5-1.5B-Instruct", "6.19087GB"},
        {"text-to-text", "Qwen/Qwen2.5-3B-Instruct", "12.35983GB"},
        {"text-to-text", "Qwen/Qwen2.5-7B-Instruct", "30.47853GB"},
        {"text-to-text", "Qwen/Qwen2.5-14B-Instruct", "59.09627GB"},
        {"text-to-text", "Qwen/Qwen2.5-32B-Instruct", "131.07171GB"},
        {"text-to-text", "Qwen/Qwen2-7B-Instruct", "30.47851GB"},
        {"text-to-text", "deepseek-ai/DeepSeek-R1-Distill-Qwen-1.5B", "7.11906GB"},
        {"text-to-text", "deepseek-ai/DeepSeek-R1-Distill-Qwen-7B", "30.47321GB"},
        {"text-to-text", "deepseek-ai/DeepSeek-R1-Distill-Llama-8B", "32.13425GB"},
        {"text-to-text", "deepseek-ai/DeepSeek-R1-Distill-Qwen-14B", "59.09095GB"},
        {"text-to-text", "deepseek-ai/DeepSeek-R1-Distill-Qwen-32B", "131.06639GB"},
        {"text-to-text", "deepseek-ai/DeepSeek-R1-Distill-Llama-70B", "282.22818GB"},
        {"text-to-text", "deepseek-ai/DeepSeek-R1", "1377.19385GB"},
        {"text-to-text", "meta-llama/Llama-4-Scout-17B-16E", "434.63116GB"},
        {"text-to-text", "meta-llama/Llama-4-Scout-17B-16E-Instruct", "434.63119GB"},
        {"text-to-text", "meta-llama/Llama-3.3-70B-Instruct", "564.50959GB"},
        {"text-to-text", "meta-llama/Llama-3.2-1B", "9.90589GB"},
        {"text-to-text", "meta-llama/Llama-3.2-1B-Instruct", "9.90586GB"},
        {"text-to-text", "meta-llama/Llama-3.2-3B", "25.72145GB"},
        {"text-to-text", "meta-llama/Llama-3.2-3B-Instruct", "25.72146GB"},
        {"text-to-text", "meta-llama/Meta-Llama-3-70B", "564.48657GB"},
        {"text-to-text", "meta-llama/Meta-Llama-3-70B-Instruct", "564.48658GB"},
        {"text-to-text", "meta-llama/Meta-Llama-3-8B-Instruct", "64.26165GB"},
        {"text-to-text", "meta-llama/Meta-Llama-3-8B", "64.26156GB"},
        {"text-to-text", "google/gemma-3-1b-it", "4.07713GB"},
        {"text-to-text", "google/gemma-3-4b-it", "17.27816 GB"},
        {"text-to-text", "google/gemma-3-12b-it", "48.82721 GB"},
        {"text-to-text", "google/gemma-3-27b-it", "109.80761 GB"},
        {"text-to-text", "google/gemma-2-2b-it", "10.50125GB"},
        {"text-to-text", "google/gemma-2-2b", "20.95853GB"},
        {"text-to-text", "google/gemma-2-9b-it", "37.02912GB"},
        {"text-to-text", "google/gemma-2-9b", "73.99592GB"},
        {"text-to-text", "google/gemma-2-27b", "217.87928GB"},
        {"text-to-text", "google/gemma-2-27b-it", "108.97083GB"},
        {"text-to-text", "google/gemma-7b-it", "102.51117GB"},
        {"text-to-text", "google/gemma-7b", "102.51147GB"},
        {"text-to-text", "google/codegemma-7b", "34.19454GB"},
        {"text-to-text", "mistralai/Mistral-7B-Instruct-v0.1", "59.48500GB"},
        {"text-to-text", "mistralai/Mistral-7B-Instruct-v0.2", "58.98673GB"},
        {"text-to-text", "mistralai/Mistral-7B-Instruct-v0.3", "57.98918GB"},
        {"text-to-text", "mistralai/Mistral-Nemo-Instruct-2407", "98.03202GB"},
        {"text-to-text", "mistralai/Mixtral-8x7B-Instruct-v0.1", "380.96706GB"},
        {"text-to-text", "microsoft/Phi-3.5-MoE-instruct", "167.49706GB"},
        {"text-to-text", "microsoft/Phi-3.5-mini-instruct", "15.28814GB"},
        {"text-to-text", "microsoft/Phi-3-mini-4k-instruct", "15.28854GB"},
        {"text-to-text", "microsoft/Phi-3-mini-128k-instruct", "15.28939GB"},
        {"text-to-text", "microsoft/Phi-3-medium-4k-instruct", "55.84471GB"},
        {"text-to-text", "microsoft/Phi-3-medium-128k-instruct", "55.84469GB"},
        {"text-to-text", "microsoft/phi-2", "11.12350GB"},
        {"text-to-text", "microsoft/phi-1_5", "5.67785GB"},
        {"text-to-text", "lmsys/vicuna-7b-v1.5", "26.95498GB"},
        {"text-to-text", "lmsys/vicuna-13b-v1.5", "52.06484GB"},
        {"text-to-text", "TinyLlama/TinyLlama-1.1B-Chat-v1.0", "4.40375GB"},
        {"text-to-text", "allenai/OLMo-1B-hf", "9.41711GB"},
        {"text-to-text", "allenai/OLMo-7B-hf", "55.10775GB"},
        {"text-to-text", "bigcode/starcoder2-3b", "24.24776GB"},
        {"text-to-text", "bigcode/starcoder2-7b", "28.70053GB"},
        {"text-to-text", "bigcode/starcoder2-15b", "127.66800GB"},
        {"text-to-text", "distilbert/distilgpt2", "6.32679GB"},
        {"text-to-text", "01-ai/Yi-34B-Chat", "137.56286GB"},
        {"text-to-text", "01-ai/Yi-1.5-6B-Chat", "24.25235GB"},
        {"text-to-text", "01-ai/Yi-1.5-9B-Chat", "35.32457GB"},
        {"text-to-image", "stabilityai/stable-diffusion-3-medium-diffusers", "46.52096GB"},
        {"text-to-image", "stabilityai/stable-diffusion-3.5-medium", "85.16803GB"},
        {"text-to-image", "black-forest-labs/FLUX.1-dev", "115.76904GB"},
        {"text-to-image", "black-forest-labs/FLUX.1-schnell", "115.68798GB"},
        {"text-to-video", "THUDM/CogVideoX-2b", "27.55113GB"},
        {"text-to-video", "THUDM/CogVideoX-5b", "43.05740GB"},
        {"image-to-text", "meta-llama/Llama-3.2-11B-Vision", "85.05820GB"},
        {"image-to-text", "meta-llama/Llama-3.2-11B-Vision-Instruct", "85.22026GB"},
    };
    // A reference, not a copy. Callers must not keep iterators across anything that could change
    // it, and nothing here ever changes it.
    return models;
}

// A linear scan of the roughly eighty entries, so the cost is small and the order of the table
// does not matter for lookups.
const CatalogueModel* find_model(std::string_view identifier) {
    // The scan goes in table order, so if two entries shared an identifier the first would win.
    // The table as shown has no duplicate.
    for (const CatalogueModel& model : catalogue()) {
        // The comparison is exact and case-sensitive. For example, "qwen/qwen3-0.6b" or
        // "Qwen/Qwen3-0.6B " (with a trailing blank) finds nothing.
        if (model.identifier == identifier) return &model;
    }
    // This covers the empty text and any identifier not in the table. run_download answers it with
    // "is not a model of the catalogue" and the finish line.
    return nullptr;
}

}  // namespace rigd::downloads
