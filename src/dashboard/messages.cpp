#include "dashboard/messages.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "dashboard/websocket_manager.hpp"

namespace rigd::dashboard {

std::string iso_local_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    if (micros != 0) std::snprintf(text + n, sizeof text - n, ".%06d", static_cast<int>(micros));
    return text;
}

boost::json::object message_base(const char* type) {
    return boost::json::object{{"uuid", random_uuid()}, {"timestamp", iso_local_now()}, {"type", type}};
}

boost::json::object training_log_message(std::optional<std::string> line) {
    boost::json::object message = message_base("TRAININGLOG");
    message["training_log"] = line ? boost::json::value(*line) : boost::json::value(nullptr);
    return message;
}

}  // namespace rigd::dashboard
