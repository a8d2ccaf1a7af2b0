#pragma once
// The service's two diagnostic channels, safe to use from any thread:
// - print(): free-text progress lines on standard output (after the banner);
// - info()/warning()/error(): the process log, "<time> - <LEVEL> - <message>" on standard error and, once
//   configure_log_file() ran, appended to that file too.
// Both replace invalid UTF-8 so a log line is always valid text, and both cut very long messages.

#include <filesystem>
#include <string_view>

namespace rigd::diag {

// A longer message is cut, with a note of how many bytes were left off.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;

void print(std::string_view line);

// The first configuration holds for the whole process; later calls are ignored.
void configure_log_file(const std::filesystem::path& file);

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

}  // namespace rigd::diag
