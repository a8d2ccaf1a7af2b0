#pragma once
// The answers of the file routes: videos in byte ranges so a player can seek, everything else whole with the
// headers the UI relies on. Bodies are streamed from disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace rigd::files {

inline constexpr std::uint64_t kVideoChunkBytes = 1048576;

// The media type of a whole-file answer by extension (exact, lower case).
std::string media_type(std::string_view extension);
bool is_video(std::string_view extension);

struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // inclusive; open-ended when absent
};
// "bytes=S-E" or "bytes=S-" with decimal S and E (E not below S); anything else is ignored (nothing).
std::optional<ByteRange> parse_range(std::string_view header);

// The answer for an existing regular file `file` named `<name>.<ext>`; a file that cannot be opened
// answers 500.
http::Response file_answer(const std::filesystem::path& file, std::string_view name, std::string_view extension,
                           std::optional<std::string_view> range_header);

http::Response file_not_found();

}  // namespace rigd::files
