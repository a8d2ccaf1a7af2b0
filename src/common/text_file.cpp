/*
 * Reads whole files into memory and replaces files by writing a temporary copy and renaming it
 * over the original. The temporary sits in the same folder, so the rename stays on one file system
 * and swaps the content in a single step.
 */
#include "common/text_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace rigd {

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A read error that did not throw still leaves badbit set, so it is checked here as well.
        if (in.bad()) return std::nullopt;
        return text;
    } catch (const std::ios_base::failure&) {
        // A failed read throws from inside the stream buffer: /proc/<pid>/... of a process that just exited
        // answers ESRCH.
        return std::nullopt;
    }
}

void replace_file_atomically(const std::filesystem::path& file, std::string_view text, Flush flush) {
    // A hidden name beside the file, such as ".hosts.XXXXXX"; mkstemp fills in the six X's and
    // creates the file exclusively.
    std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write beside " + file.string());
    // errno is saved before close and unlink can overwrite it; fd is -1 once closed, so it is
    // never closed twice.
    const auto give_up = [&](const std::string& what) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), what);
    };

    // mkstemp makes the file private; the file keeps the permissions it had.
    struct stat existing {};
    ::fchmod(fd, ::stat(file.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0644);
    // write may store fewer bytes than asked, so the loop continues from `written`; a call
    // interrupted by a signal is retried.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) give_up("Cannot write " + temporary);
        written += static_cast<std::size_t>(n);
    }
    if (flush == Flush::to_disk && ::fsync(fd) != 0) give_up("Cannot write " + temporary);
    // fd is set to -1 before the close, so a failing close does not make give_up close it again.
    if (::close(std::exchange(fd, -1)) != 0) give_up("Cannot write " + temporary);
    // rename replaces the target in one step; on failure the temporary is unlinked and the old
    // file stays.
    if (::rename(temporary.c_str(), file.c_str()) != 0) give_up("Cannot replace " + file.string());
}

}  // namespace rigd
