#pragma once
// The projects on disk: one folder per project under the project root, a created project holding metadata.json.
// The folders are the only state; nothing is cached. Blocking: worker threads only.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "ml_projects/module.hpp"

namespace rigd::ml_projects {

inline constexpr const char* kMetadataFile = "metadata.json";

// The metadata of a folder, or nothing when it is missing or unreadable.
std::optional<boost::json::object> read_metadata(const std::filesystem::path& folder);

// The first folder of the root (listing order) whose metadata names this project.
struct FoundProject {
    std::filesystem::path folder;
    boost::json::object metadata;
};
std::optional<FoundProject> find_project(const std::filesystem::path& root, const std::string& project_name);

// Exists, is a folder, its parent is the resolved root and its name is not empty, "." or "..".
bool is_safe_project_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// The list entries of GET /get_all_projects.
boost::json::array list_projects(const std::filesystem::path& root);

// `modify_time` of a listed project: the newest notebook's modification time, as local time with microseconds
// when not zero and "Z"; without notebooks, `create_time`.
std::string format_modify_time(std::filesystem::file_time_type time);

// Rewrites metadata.json with the new name; false when no project has the old one.
bool rename_project(const std::filesystem::path& root, const std::string& old_name, const std::string& new_name);

// The deletion procedure of cancel and delete: the named project, else a creation in progress whose folder name
// begins with the name's slug; its servers, conda environment, kernel folder and folder go. Throws on a folder that
// is not a safe project folder.
void delete_project(MlProjectsModule& module, const std::string& project_name);

// The kernel folder of an environment in the process home's Jupyter data folder.
std::filesystem::path user_kernel_folder(const std::string& kernel_name);

// Removes the environment, kernel folder and server of a project key (a creation that ends early).
void remove_environment_and_kernel(MlProjectsModule& module, const std::string& project_key);

}  // namespace rigd::ml_projects
