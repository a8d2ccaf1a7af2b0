#pragma once
// Where example archives and annotation scripts are: JSON file lists on the maker's file-list server (its https
// base address is the setting [ml_projects] file_list_server), each mapping keys to file addresses; and whether a
// file of such an address fits on the disk. Blocking: worker threads only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/settings.hpp"
#include "ml_projects/https_client.hpp"

namespace rigd::ml_projects {

// Keeps letters, digits and '_' of any script, lower-cased.
std::string normalize_name(std::string_view text);

// "<normalize_name(package)>/<normalize_name(algorithm)>".
std::string example_key(std::string_view package, std::string_view algorithm);

struct FileLists {
    std::string server;  // https base address, no trailing slash; empty when not configured
    HttpsClient client;

    static FileLists from_settings(const Settings& settings);

    // The archive address of an example, or nothing (unknown category, server unreachable, key absent: a note is
    // printed).
    std::optional<std::string> get_example_path(int category, std::string_view package,
                                                std::string_view algorithm) const;
    // The address of an annotation script; throws "Error retrieving annotation script URL: ...".
    std::string get_annotation_script_url(const std::string& script_key) const;
};

// A download refused before it started, with the status and detail it answers with.
struct DiskSpaceRefusal : std::runtime_error {
    int status;
    std::string detail;
    DiskSpaceRefusal(int status_code, std::string text)
        : std::runtime_error(std::to_string(status_code) + ": " + text), status(status_code), detail(std::move(text)) {}
};

// Throws DiskSpaceRefusal when the server gives no size (400) or the folder's file system has less free space than
// 1.1 times that size (507).
void check_disk_space_for_url(const HttpsClient& client, const std::filesystem::path& folder, const std::string& url);

// The refusal rule alone: nothing when `size` fits in `available`.
std::optional<DiskSpaceRefusal> disk_space_refusal(std::uint64_t available, std::uint64_t size);

}  // namespace rigd::ml_projects
