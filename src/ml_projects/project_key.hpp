#pragma once
// The key of a project (`env_hash`), which also names its conda environment and its Jupyter kernel.

#include <ctime>
#include <string>
#include <string_view>

namespace rigd::ml_projects {

// ASCII transliteration, then only letters, digits, '_', blanks and '-' kept, trimmed, lower-cased, every run of
// blanks and hyphens made one hyphen. Safe from any thread.
std::string slugify(std::string_view text);

// "<first 12 characters of the slug>_<timestamp>_<first 6 hex digits of SHA-1 of '<name>_<timestamp>'>",
// the timestamp being local time as %Y%m%d_%H%M%S.
std::string project_key(const std::string& project_name, std::time_t created);

}  // namespace rigd::ml_projects
