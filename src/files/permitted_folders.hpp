#pragma once
// The folders whose files the second file route may serve: the home and output folders, plus every folder
// chosen at run time for generated images and videos. Safe from any thread; folders are only ever added.

#include <filesystem>
#include <mutex>
#include <vector>

namespace rigd::files {

class PermittedFolders {
public:
    void add(const std::filesystem::path& folder);
    // Whether `resolved` (already free of dot segments and links) lies inside one of the folders.
    bool permits(const std::filesystem::path& resolved) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
};

// Whether `candidate` equals `folder` or lies below it, comparing whole path components.
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& candidate);

}  // namespace rigd::files
