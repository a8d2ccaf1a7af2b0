/*
 * Builds answers whose body is streamed from a file. file_response opens the file at once and
 * gives the descriptor, through a shared handle, to the response's producer; when the server runs
 * the producer, BodyWriter::write_file copies the byte range with pread in pieces of at most 256
 * KiB. static_file_response turns a URL path into a file below a root, refusing anything whose
 * resolved form leaves the root, and takes the media type from web_media_type.
 */
#include "http/file_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

namespace rigd::http {
namespace fs = std::filesystem;

namespace {

// Caps the read buffer, so one answer holds at most 256 KiB of file data in memory.
constexpr std::size_t kPieceBytes = 256 * 1024;

// Owns one descriptor and closes it once; copying is deleted so two objects can never close the
// same number.
struct FileHandle {
    explicit FileHandle(int fd) : fd(fd) {}
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd;
};

// Compares whole path components rather than text, so "/srv/app2/x" is not inside "/srv/app": the
// third components "app" and "app2" differ. A candidate equal to the root counts as inside.
bool inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

}  // namespace

std::optional<Response> file_response(const fs::path& file, std::uint64_t offset, std::uint64_t length,
                                      std::string content_type) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The producer may be copied, so the handle is shared and the file closes when the last copy
    // is released.
    auto handle = std::make_shared<FileHandle>(fd);
    Response response;
    response.set_header("content-type", std::move(content_type));
    // The announced length comes from the caller, not from what is later read.
    response.content_length = length;
    response.producer = [handle, offset, length](BodyWriter& writer) -> boost::asio::awaitable<void> {
        // A short body (the file shrank) makes the server close the connection.
        co_await writer.write_file(handle->fd, offset, length);
    };
    return response;
}

// Returns the bytes actually sent, stopping early at end of file, on a read error or when a write
// fails. The buffer is min(length, 256 KiB): a 10-byte range allocates 10 bytes, a 1 MiB range
// takes four reads. A length of 0 sends nothing and returns 0.
boost::asio::awaitable<std::uint64_t> BodyWriter::write_file(int fd, std::uint64_t offset, std::uint64_t length) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceBytes)));
    std::uint64_t done = 0;
    while (done < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
        if (got <= 0) break;
        if (!co_await write(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) break;
        done += static_cast<std::uint64_t>(got);
    }
    co_return done;
}

// Takes the extension without its dot and matches it exactly, so "PNG" falls through to
// application/octet-stream.
std::string web_media_type(std::string_view extension) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"json", "application/json"},
        {"map", "application/json"},          {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},             {"png", "image/png"},
        {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                 {"ico", "image/x-icon"},
        {"webp", "image/webp"},               {"woff", "font/woff"},
        {"woff2", "font/woff2"},              {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},         {"pdf", "application/pdf"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return std::string(type);
    }
    return "application/octet-stream";
}

std::optional<Response> static_file_response(const fs::path& root, std::string_view relative) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // relative_path drops a leading "/", so "/app.js" is joined below the root instead of
    // replacing it; weakly_canonical resolves ".." and links even when the file does not exist.
    fs::path target = fs::weakly_canonical(real_root / fs::path(relative).relative_path(), ec);
    if (ec || !inside(real_root, target)) return std::nullopt;
    if (fs::is_directory(target, ec)) target /= "index.html";
    target = fs::canonical(target, ec);  // follows links; the result must still lie inside
    if (ec || !inside(real_root, target) || !fs::is_regular_file(target, ec)) return std::nullopt;
    const auto size = fs::file_size(target, ec);
    if (ec) return std::nullopt;
    std::string extension = target.extension().string();
    // ".js" becomes "js" for the lookup.
    if (!extension.empty()) extension.erase(0, 1);
    return file_response(target, 0, size, web_media_type(extension));
}

}  // namespace rigd::http
