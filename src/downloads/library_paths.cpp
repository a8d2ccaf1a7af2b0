/*
 * Resolves the model library's folders from the settings' finetune paths. The download folder can
 * be overridden by a one-line choice file, which save_download_folder writes.
 */
#include "downloads/library_paths.hpp"

#include "common/text.hpp"
#include "common/text_file.hpp"

namespace rigd::downloads {
namespace fs = std::filesystem;

namespace {

constexpr const char* kChoiceFile = "default_model_download_path.txt";

// value() throws when the settings have no default_datasets_path.
fs::path choice_file(const Settings& settings) {
    return fs::path(settings.load_finetune_path("default_datasets_path").value()) / kChoiceFile;
}

}  // namespace

fs::path download_folder(const Settings& settings) {
    if (const std::optional<std::string> text = read_text_file(choice_file(settings))) {
        // A missing, empty or blank-only file falls back to the default model path.
        if (std::string chosen = trimmed(*text); !chosen.empty()) return chosen;
    }
    return settings.load_finetune_path("default_model_path").value();
}

void save_download_folder(const Settings& settings, const std::string& folder) {
    fs::create_directories(choice_file(settings).parent_path());
    replace_file_atomically(choice_file(settings), folder);
}

// For example, "Qwen/Qwen3-0.6B" gives "Qwen3-0.6B"; a name without a slash is returned whole.
std::string last_part(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool is_folder_name(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

fs::path model_folder(const Settings& settings, const std::string& name) {
    return download_folder(settings) / last_part(name);
}

fs::path temp_clone_folder(const Settings& settings) {
    return settings.load_finetune_path("default_temp_model_path").value();
}

}  // namespace rigd::downloads
