#pragma once
// Answers whose body is read from a file piece by piece, so memory stays flat whatever the file's size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace rigd::http {

// `length` bytes from `offset`, announced with Content-Length. The file is opened now (nothing when it
// cannot be opened); a file that shrinks meanwhile ends the answer early, which closes the connection.
std::optional<Response> file_response(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                                      std::string content_type);

// The usual media type of a web asset by its extension ("text/html; charset=utf-8", ...).
std::string web_media_type(std::string_view extension);

// A file below `root` named by a URL path below it, as static file mounts serve them: a folder serves its
// index.html; anything that resolves outside `root` (dot segments, symbolic links) is not found.
std::optional<Response> static_file_response(const std::filesystem::path& root, std::string_view relative);

}  // namespace rigd::http
