#pragma once
// The values a multimodal launch script derives from the request: the training framework's chat template,
// chosen from the model's name, and the dataset names. Pure functions.

#include <string>
#include <vector>

namespace rigd::multimodal {

// By the lower-cased model path, first match wins: "fewshot", "llama" (llama3), "llava", "qwen2" (qwen2_vl);
// otherwise "default". "llama" is tested before "llava", so LLaVA-Llama-3 models take the llama3 template.
std::string chat_template_for(const std::string& model_path);

// A dataset file's name: its last path component cut before its first ".".
std::string dataset_name(const std::string& dataset_file);

// Each dataset file's name, joined by single blanks.
std::string dataset_names(const std::vector<std::string>& dataset_files);

}  // namespace rigd::multimodal
