#pragma once
// Whole-file reads and replacements for the service's own small files (scripts, schedules, host lists).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rigd {

// The file's bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// Replaces `file` with `text` so that a reader sees the old or the new content, never a part: a private
// temporary beside it, flushed to disk, then renamed over it. The file keeps the permissions it had (0644 when
// new). Throws std::system_error naming the file; the temporary is removed on failure. `unflushed` skips the
// flush to disk, for a file rewritten many times a second whose loss in a power cut costs nothing.
enum class Flush { to_disk, unflushed };
void replace_file_atomically(const std::filesystem::path& file, std::string_view text, Flush flush = Flush::to_disk);

}  // namespace rigd
