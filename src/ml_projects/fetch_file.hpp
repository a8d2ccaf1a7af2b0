#pragma once
// Fetching a file from an https address or a local path, written as an executable file or unpacked from a ZIP
// archive with its top folder flattened. No entry is ever written outside the target folder: an archive holding an
// absolute path or a ".." part is refused before anything is written. Blocking: worker threads only.

#include <filesystem>
#include <optional>
#include <string>

#include "ml_projects/https_client.hpp"

namespace rigd::ml_projects {

// The path an entry is written to, relative to the target folder: without the top folder when it starts with it;
// empty for an entry to skip (folders, the top folder itself); nothing for an entry that would leave the folder.
std::optional<std::filesystem::path> flattened_entry_path(const std::string& name, const std::string& top_folder);

// Unpacks a ZIP archive into `target` with its top folder (the first path part of its first entry) flattened.
void unpack_flattened(const std::filesystem::path& archive, const std::filesystem::path& target);

// `source`: an https address (http is refused) or a local path (leading "~" expanded). Without unzip, the content
// goes to `destination` (mode 755); with unzip, it is unpacked into `extract_to`.
void fetch_file(const HttpsClient& client, const std::string& source, const std::filesystem::path& destination,
                bool unzip, const std::optional<std::filesystem::path>& extract_to);

}  // namespace rigd::ml_projects
