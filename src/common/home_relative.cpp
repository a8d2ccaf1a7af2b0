/*
 * Turns application paths containing '~' into absolute paths under a given home folder.
 */
#include "common/home_relative.hpp"

namespace rigd {

std::string home_relative(const std::string& text, const std::filesystem::path& home) {
    if (text.find('~') == std::string::npos) return text;
    std::string stripped;
    for (std::size_t pos = 0; pos < text.size();) {
        // Every "~/" is dropped wherever it stands, e.g. "~/data/x" becomes "data/x" and then
        // home/data/x; a lone '~' is kept.
        if (text.compare(pos, 2, "~/") == 0) {
            pos += 2;
        } else {
            stripped += text[pos++];
        }
    }
    if (!stripped.empty() && stripped.front() == '/') return stripped;
    return (home / stripped).string();
}

}  // namespace rigd
