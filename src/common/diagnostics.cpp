/*
 * Writes progress lines to standard output and time-stamped level lines to standard error, and to
 * an append-only log file once one is configured. Each message is cut to a bounded size and made
 * valid UTF-8 before one shared mutex serialises the writes. Log lines written before
 * configure_log_file reach standard error only.
 */
#include "common/diagnostics.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "common/utf8.hpp"

namespace rigd::diag {
namespace {

std::mutex g_mutex;
std::ofstream g_log_file;
bool g_configured = false;

// "2025-04-01 09:30:15,123", local time, as Python's logging prints asctime.
std::string asctime_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Appends the milliseconds after the seconds, e.g. 123 ms gives ",123"; the 40-byte buffer
    // holds both parts.
    std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(millis));
    return text;
}

// Log lines often carry outside input (a WebSocket message, a request's value): one huge input must not
// copy itself into every log, so a line keeps its head and says how much was left off.
std::string bounded(std::string_view message) {
    if (message.size() <= kMaxLineBytes) return to_valid_utf8(message);
    std::size_t end = kMaxLineBytes;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    return to_valid_utf8(message.substr(0, end)) + " ... [" + std::to_string(message.size() - end) +
           " more bytes not shown]";
}

void log(std::string_view level, std::string_view message) {
    std::string line = asctime_now();
    line += " - ";
    line += level;
    line += " - ";
    line += bounded(message);
    line += '\n';
    // Formatting runs before locking; the lock only keeps whole lines from interleaving across
    // threads and keeps both destinations in the same order.
    std::lock_guard lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (g_log_file.is_open()) {
        g_log_file << line;
        g_log_file.flush();
    }
}

}  // namespace

void print(std::string_view line) {
    std::string text = bounded(line);
    text += '\n';
    std::lock_guard lock(g_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void configure_log_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    // A second call returns here even when the first open did not succeed, so the log then stays
    // on standard error only.
    if (g_configured) return;
    g_configured = true;
    g_log_file.open(file, std::ios::app | std::ios::binary);
}

void info(std::string_view message) { log("INFO", message); }
void warning(std::string_view message) { log("WARNING", message); }
void error(std::string_view message) { log("ERROR", message); }

}  // namespace rigd::diag
