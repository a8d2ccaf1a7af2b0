/*
 * Formats the current local time through strftime and supplies the Clock that reads the machine's
 * wall clock.
 */
#include "common/clock.hpp"

#include <ctime>

namespace rigd {

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[128];
    // strftime answers 0 when the text would not fit in 128 bytes, so the result is then an empty
    // string.
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace rigd
