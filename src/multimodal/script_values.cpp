/*
 * Derives two script values from request strings: a chat template chosen by a substring of the
 * lower-cased model path, and dataset names stripped of folder and extension.
 */
#include "multimodal/script_values.hpp"

#include <cctype>
#include <string_view>
#include <utility>

namespace rigd::multimodal {

std::string chat_template_for(const std::string& model_path) {
    std::string lower = model_path;
    // Each byte goes through unsigned char so that tolower never receives a negative value for a
    // non-ASCII byte.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<std::string_view, std::string_view> kTemplates[] = {
        {"fewshot", "fewshot"}, {"llama", "llama3"}, {"llava", "llava"}, {"qwen2", "qwen2_vl"}};
    for (const auto& [marker, name] : kTemplates) {
        if (lower.find(marker) != std::string::npos) return std::string(name);
    }
    return "default";
}

std::string dataset_name(const std::string& dataset_file) {
    const std::size_t slash = dataset_file.rfind('/');
    // With no slash the whole text is the last component, and a name without a dot is kept whole:
    // "data/train.v2.json" gives "train", "notes" gives "notes".
    const std::string_view last = std::string_view(dataset_file).substr(slash == std::string::npos ? 0 : slash + 1);
    return std::string(last.substr(0, last.find('.')));
}

std::string dataset_names(const std::vector<std::string>& dataset_files) {
    std::string names;
    for (const std::string& file : dataset_files) {
        if (!names.empty()) names += ' ';
        names += dataset_name(file);
    }
    return names;
}

}  // namespace rigd::multimodal
