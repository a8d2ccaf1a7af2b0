/*
 * ConsoleFollower::read_lines reads whatever file_ has gained since the previous call and appends
 * it to pending_. It returns the complete lines and keeps an unterminated tail in pending_ until
 * more arrives or final is set. read_ counts the bytes consumed, so each call resumes where the
 * last one ended. A file that cannot be opened just returns the lines already pending.
 */
#include "finetune/console_follower.hpp"

#include <fstream>

#include "common/utf8.hpp"

namespace rigd::finetune {

namespace {

constexpr std::size_t kMaxLineBytes = 1024 * 1024;

}  // namespace

std::vector<std::string> ConsoleFollower::read_lines(bool final) {
    std::ifstream in(file_, std::ios::binary);
    if (in) {
        in.seekg(static_cast<std::streamoff>(read_));
        char chunk[65536];
        // The last short read fails the stream but still leaves gcount above 0, so those bytes are
        // appended too.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            pending_.append(chunk, static_cast<std::size_t>(in.gcount()));
            read_ += static_cast<std::uint64_t>(in.gcount());
        }
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = pending_.find('\n', start);
        std::size_t length = 0;
        if (newline != std::string::npos) {
            length = newline + 1 - start;
        } else if (pending_.size() - start >= kMaxLineBytes) {
            // A piece cut without a line feed keeps a split character for the next piece.
            const std::string_view rest = std::string_view(pending_).substr(start, kMaxLineBytes);
            // A line with no line feed is cut at 1 MiB. If the cut falls inside a multi-byte
            // character, its incomplete bytes stay pending for the next piece.
            length = rest.size() - utf8_incomplete_tail(rest);
        } else if (final && start < pending_.size()) {
            // With final set, the unterminated remainder is returned as the last line.
            length = pending_.size() - start;
        } else {
            break;
        }
        lines.push_back(to_valid_utf8(std::string_view(pending_).substr(start, length)));
        start += length;
    }
    // The consumed prefix is erased once, after the loop, rather than once per line.
    pending_.erase(0, start);
    return lines;
}

}  // namespace rigd::finetune
