/*
 * Builds the answers for served files. parse_range reads a single "bytes=" range, and file_answer
 * streams either a slice of a video or a whole file through http::file_response. A video gets 206
 * with content-range, with an open range capped at kVideoChunkBytes past its start, or 416 when
 * the start lies past the end. Any other file is sent whole, typed by extension, with no-cache and
 * an inline content-disposition. A failure to read the size or to open the file throws a 500
 * through open_failed.
 */
#include "files/file_answers.hpp"

#include <algorithm>
#include <cstdint>

#include "http/file_body.hpp"
#include "http/http_error.hpp"

namespace rigd::files {
namespace fs = std::filesystem;

namespace {

// Digits only, of any length: a number past 64 bits lies beyond the end of any file, so it saturates and is
// then answered like any other position past the end.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    bool saturated = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The check runs before multiplying, so the value can never wrap. For example,
        // 1844674407370955161 followed by a 6 would exceed UINT64_MAX, so it saturates. Later
        // characters are still checked for being digits.
        if (saturated || value > (UINT64_MAX - digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (saturated) value = UINT64_MAX;
    return true;
}

// A name that is not plain printable ASCII goes into the extended form, so no byte of it can break the
// header.
std::string content_disposition(std::string_view file_name) {
    // The plain form is used only when every byte lies in 0x20 to 0x7E and is neither '"' nor
    // '\\'.
    const bool plain = std::all_of(file_name.begin(), file_name.end(),
                                   [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (plain) return "inline; filename=" + std::string(file_name);
    std::string encoded;
    for (unsigned char c : file_name) {
        // Letters, digits and the listed symbols stay literal, and every other byte becomes %XX. A
        // UTF-8 "é" (bytes C3 A9) becomes "%C3%A9", and a space becomes "%20".
        if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            // Four characters hold '%', two hex digits and the terminating NUL.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return "inline; filename*=utf-8''" + encoded;
}

[[noreturn]] void open_failed() { throw http::HttpError(500, "File could not be read"); }

}  // namespace

std::string media_type(std::string_view extension) {
    // Matching is exact, so "JPG" or "jpeg" falls through to application/octet-stream.
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"jpg", "image/jpeg"},      {"png", "image/png"},        {"gif", "image/gif"},
        {"mp4", "video/mp4"},       {"avi", "video/x-msvideo"},  {"mkv", "video/x-matroska"},
        {"pdf", "application/pdf"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return std::string(type);
    }
    return "application/octet-stream";
}

bool is_video(std::string_view extension) { return extension == "mp4" || extension == "avi" || extension == "mkv"; }

std::optional<ByteRange> parse_range(std::string_view header) {
    constexpr std::string_view kPrefix = "bytes=";
    if (!header.starts_with(kPrefix)) return std::nullopt;
    header.remove_prefix(kPrefix.size());
    const std::size_t dash = header.find('-');
    // Suffix ranges such as "bytes=-500" have an empty start and fail below, as do lists such as
    // "bytes=0-10,20-30". Either way the file is answered whole.
    if (dash == std::string_view::npos) return std::nullopt;
    ByteRange range;
    if (!parse_decimal(header.substr(0, dash), range.start)) return std::nullopt;
    const std::string_view end_text = header.substr(dash + 1);
    if (!end_text.empty()) {
        std::uint64_t end = 0;
        if (!parse_decimal(end_text, end) || end < range.start) return std::nullopt;
        range.end = end;
    }
    return range;
}

http::Response file_answer(const fs::path& file, std::string_view name, std::string_view extension,
                           std::optional<std::string_view> range_header) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) open_failed();
    const std::string file_name = std::string(name) + "." + std::string(extension);

    if (is_video(extension)) {
        // The type is built from the extension, so an .avi is answered as "video/avi" here and not
        // with media_type's value.
        const std::string type = "video/" + std::string(extension);
        const auto range = range_header ? parse_range(*range_header) : std::nullopt;
        if (!range) {
            auto whole = http::file_response(file, 0, size, type);
            if (!whole) open_failed();
            whole->set_header("accept-ranges", "bytes");
            return std::move(*whole);
        }
        if (range->start >= size) {
            http::Response refused = http::Response::text("", 416);
            refused.headers.clear();
            refused.set_header("content-range", "bytes */" + std::to_string(size));
            return refused;
        }
        // The end is inclusive and is clamped to the last byte. For a 5000000-byte file,
        // "bytes=100-" ends at 100 + 1048576 = 1048676, which sends 1048577 bytes.
        // "bytes=0-9999999" ends at 4999999.
        const std::uint64_t end = range->end ? std::min(*range->end, size - 1)
                                             : std::min(range->start + kVideoChunkBytes, size - 1);
        auto part = http::file_response(file, range->start, end - range->start + 1, type);
        if (!part) open_failed();
        part->status = 206;
        part->set_header("content-range", "bytes " + std::to_string(range->start) + "-" + std::to_string(end) + "/" +
                                              std::to_string(size));
        part->set_header("accept-ranges", "bytes");
        return std::move(*part);
    }

    auto whole = http::file_response(file, 0, size, media_type(extension));
    if (!whole) open_failed();
    whole->set_header("accept-ranges", "bytes");
    whole->set_header("cache-control", "no-cache");
    whole->set_header("content-disposition", content_disposition(file_name));
    return std::move(*whole);
}

http::Response file_not_found() { return http::Response::detail(404, "File not found"); }

}  // namespace rigd::files
