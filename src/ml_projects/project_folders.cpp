/*
 * Keeps the projects as folders under a root, each created one holding metadata.json, and rescans
 * the disk on every call. Lookup by name reads each folder's metadata in listing order. Listing
 * adds the newest notebook time, and renaming rewrites only the metadata. Deletion stops servers,
 * removes the conda environment and kernel folder, then the folder. Every deletion passes
 * `is_safe_project_folder`, which requires the resolved folder to sit directly under the resolved
 * root. For a creation still in progress, which has no metadata.json yet, `delete_project` matches
 * the folder by the slug prefix of its name.
 */
#include "ml_projects/project_folders.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/diagnostics.hpp"
#include "common/text_file.hpp"
#include "json/json_text.hpp"
#include "ml_projects/conda_commands.hpp"
#include "ml_projects/project_key.hpp"

namespace rigd::ml_projects {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Gives the fallback both when the key is missing and when its value is not a string, such as a
// numeric project_name.
std::string text_or(const bj::object& object, const char* key, const char* fallback) {
    const bj::value* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : fallback;
}

// Reads the kernel path from the folder's metadata, so it must run before the folder is deleted.
// For example, ".../kernels/abc" with key "abc" is removed, while ".../kernels/other" or ".../abc"
// under another parent are only reported.
void remove_kernel_folder(const fs::path& folder, const std::string& project_key) {
    const std::optional<bj::object> metadata = read_metadata(folder);
    if (!metadata) {
        diag::print("metadata.json not found in " + folder.string());
        return;
    }
    const std::string kernel_path = text_or(*metadata, "kernel_path", "");
    std::error_code ec;
    // Only a Jupyter kernel folder of this project is removed, whatever an edited metadata.json says.
    const fs::path kernel(kernel_path);
    if (kernel_path.empty() || !fs::is_directory(kernel, ec) || kernel.filename() != project_key ||
        kernel.parent_path().filename() != "kernels") {
        diag::print("No kernel folder to remove for " + project_key + " (" + kernel_path + ")");
        return;
    }
    fs::remove_all(kernel, ec);
    if (ec) diag::print("Cannot remove kernel folder " + kernel_path + ": " + ec.message());
}

// Throws `runtime_error` for a folder that fails the check; `remove_all` then throws
// `filesystem_error` on any removal error.
void delete_folder(const fs::path& root, const fs::path& folder) {
    if (!is_safe_project_folder(root, folder)) {
        throw std::runtime_error("[SAFEGUARD] Refused to delete suspicious path: " + folder.string());
    }
    fs::remove_all(folder);
}

}  // namespace

// A missing file, a parse error or a JSON value other than an object (e.g. a top-level array) all
// give nothing.
std::optional<bj::object> read_metadata(const fs::path& folder) {
    std::ifstream in(folder / kMetadataFile);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    bj::value value = bj::parse(text.str(), ec);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

std::optional<FoundProject> find_project(const fs::path& root, const std::string& project_name) {
    std::error_code ec;
    // With the error-code form, a missing or unreadable root gives an empty loop and so nothing
    // found.
    for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
        if (!entry.is_directory(ec)) continue;
        std::optional<bj::object> metadata = read_metadata(entry.path());
        if (metadata && text_or(*metadata, "project_name", "\x01") == project_name) {
            return FoundProject{entry.path(), std::move(*metadata)};
        }
    }
    return std::nullopt;
}

// `canonical` follows symlinks, so a link inside the root pointing elsewhere resolves outside and
// fails. Examples: root/abc passes; root/abc/def fails because its parent is not the root; the
// root itself fails because its parent is the root's parent.
bool is_safe_project_folder(const fs::path& root, const fs::path& folder) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(resolved, ec)) return false;
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) return false;
    const std::string name = resolved.filename().string();
    return resolved.parent_path() == resolved_root && !name.empty() && name != "." && name != "..";
}

// Splits the time into whole seconds and microseconds. Before the epoch the remainder is negative
// and is moved into range: -1500000 µs becomes seconds -2 with fraction 500000. A fraction of 250
// prints as ".000250"; a zero fraction prints no decimals.
std::string format_modify_time(fs::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    long fraction = static_cast<long>(micros % 1000000);
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::string out = text;
    if (fraction != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%06ld", fraction);
        out += digits;
    }
    return out + "Z";
}

// This iterator throws when the root is missing, which is why the listing route checks for the
// root first. Folders without metadata.json are skipped silently; unreadable ones are skipped with
// a diagnostic.
bj::array list_projects(const fs::path& root) {
    bj::array list;
    std::int64_t number = 1;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        std::error_code ec;
        if (!entry.is_directory(ec) || !fs::exists(entry.path() / kMetadataFile, ec)) continue;
        const std::optional<bj::object> metadata = read_metadata(entry.path());
        if (!metadata) {
            diag::print("Skipping " + entry.path().string() + ": its metadata.json cannot be read");
            continue;
        }
        std::optional<fs::file_time_type> newest;
        // Only notebooks directly in the project folder are looked at, not in subfolders. A file
        // whose time cannot be read is left out.
        for (const fs::directory_entry& file : fs::directory_iterator(entry.path(), ec)) {
            if (file.path().extension() != ".ipynb" || !file.is_regular_file(ec)) continue;
            const fs::file_time_type time = file.last_write_time(ec);
            if (!ec && (!newest || time > *newest)) newest = time;
        }
        const bj::value* category = metadata->if_contains("problem_category");
        const bj::value* annotation = metadata->if_contains("annotation");
        // "no" counts listed projects from 1 in directory order. The category and annotation are
        // copied as stored, whatever their JSON type, with -1 and false when absent. Without
        // notebooks, modify_time is the stored create_time or null.
        list.push_back(bj::object{
            {"no", number++},
            {"project_name", text_or(*metadata, "project_name", "")},
            {"env_hash", text_or(*metadata, "env_hash", "")},
            {"problem_category", category != nullptr ? *category : bj::value(-1)},
            {"annotation", annotation != nullptr ? *annotation : bj::value(false)},
            {"modify_time", newest ? bj::value(format_modify_time(*newest))
                                   : (metadata->contains("create_time") ? metadata->at("create_time") : nullptr)},
        });
    }
    return list;
}

// Only project_name changes; the folder, the key and the environment keep the names made from the
// old name.
bool rename_project(const fs::path& root, const std::string& old_name, const std::string& new_name) {
    std::optional<FoundProject> project = find_project(root, old_name);
    if (!project) return false;
    project->metadata["project_name"] = new_name;
    replace_file_atomically(project->folder / kMetadataFile, json::dump(project->metadata, json::TextForm::indented(4)));
    return true;
}

fs::path user_kernel_folder(const std::string& kernel_name) {
    return process_home() / ".local/share/jupyter/kernels" / kernel_name;
}

// Servers are stopped before their environment is removed. Kernel folder removal errors are
// ignored, and the project folder itself is left alone.
void remove_environment_and_kernel(MlProjectsModule& module, const std::string& project_key) {
    module.stop_servers(project_key);
    remove_conda_env(module.settings().machine(), project_key);
    std::error_code ec;
    fs::remove_all(user_kernel_folder(project_key), ec);
}

void delete_project(MlProjectsModule& module, const std::string& project_name) {
    const fs::path& root = module.project_root();
    const MachinePaths& machine = module.settings().machine();
    if (std::optional<FoundProject> project = find_project(root, project_name)) {
        if (!is_safe_project_folder(root, project->folder)) {
            throw std::runtime_error("[SAFEGUARD] Invalid or dangerous path: " + project->folder.string());
        }
        // The key is env_hash, or the folder name when that is missing or not a string; creation
        // makes both the same.
        const std::string key = text_or(project->metadata, "env_hash", project->folder.filename().c_str());
        module.stop_servers(project->folder.filename().string());
        remove_conda_env(machine, key);
        // Must precede `delete_folder`, since it reads the kernel path from the folder's
        // metadata.json.
        remove_kernel_folder(project->folder, key);
        delete_folder(root, project->folder);
        // Again: a server whose start was under way during the removal is ended too.
        module.stop_servers(project->folder.filename().string());
        return;
    }
    // A creation in progress has no metadata.json yet: its folder is found by the name's slug.
    const std::string slug = slugify(project_name).substr(0, 12);
    if (slug.empty()) return;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        // `rfind` at position 0 is a prefix test. Folders with metadata.json belong to created
        // projects and are skipped, as are those failing the safety check; only the first match is
        // removed.
        if (name.rfind(slug + "_", 0) != 0 || fs::exists(entry.path() / kMetadataFile, ec) ||
            !is_safe_project_folder(root, entry.path())) {
            continue;
        }
        module.stop_servers(name);
        remove_conda_env(machine, name);
        fs::remove_all(user_kernel_folder(name), ec);
        delete_folder(root, entry.path());
        module.stop_servers(name);
        return;
    }
}

}  // namespace rigd::ml_projects
