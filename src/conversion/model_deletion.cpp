#include "conversion/model_deletion.hpp"

#include <filesystem>

namespace rigd::conversion {
namespace fs = std::filesystem;

std::string delete_model_folder(const std::string& model_path, const std::string& model_name) {
    const std::string last = model_name.substr(model_name.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") {
        throw UnfitModelName("model_name must end in a folder name (not empty, '.' or '..'): '" + model_name + "'");
    }
    // An empty parent would make the folder one at the root of the file system.
    if (model_path.empty()) throw UnfitModelName("model_path must name the folder that holds the model");
    const std::string folder = model_path + "/" + last;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (status.type() == fs::file_type::not_found) return "Folder '" + folder + "' does not exist.";
    if (ec) throw fs::filesystem_error("Cannot delete", folder, ec);
    // A link is not followed: what it points at belongs to someone else.
    if (!fs::is_directory(status)) throw std::runtime_error("'" + folder + "' is not a folder");
    fs::remove_all(folder);
    return "Folder '" + folder + "' and all its contents have been deleted.";
}

}  // namespace rigd::conversion
