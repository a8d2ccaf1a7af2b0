#pragma once
// The reference the log readers are checked against, in the unit tests and the fuzz target alike: the lines
// a text-mode read of the whole file gives. "\r\n", "\r" and "\n" end a line, and a break at the very end
// starts no empty line.

#include <string>
#include <string_view>
#include <vector>

namespace rigd::test_reference {

inline std::vector<std::string> lines_of_whole(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            line += text[i];
            continue;
        }
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace rigd::test_reference
