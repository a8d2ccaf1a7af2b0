#include "files/permitted_folders.hpp"

namespace rigd::files {
namespace fs = std::filesystem;

bool is_within(const fs::path& folder, const fs::path& candidate) {
    auto f = folder.begin();
    auto c = candidate.begin();
    for (; f != folder.end(); ++f, ++c) {
        if (f->empty()) continue;  // a trailing separator
        if (c == candidate.end() || *f != *c) return false;
    }
    return true;
}

void PermittedFolders::add(const fs::path& folder) {
    std::error_code ec;
    // Resolved once here, so a permitted folder that is itself a link compares with resolved files.
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec || resolved.empty()) return;
    std::lock_guard lock(mutex_);
    for (const auto& known : folders_) {
        if (known == resolved) return;
    }
    folders_.push_back(std::move(resolved));
}

bool PermittedFolders::permits(const fs::path& resolved) const {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) {
        if (is_within(folder, resolved)) return true;
    }
    return false;
}

}  // namespace rigd::files
