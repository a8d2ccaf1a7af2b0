/*
 * Produces the identity, the local time stamp and the training-log message for outgoing WebSocket
 * messages.
 */
#include "dashboard/messages.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "dashboard/records.hpp"

namespace rigd::dashboard {

std::string random_uuid() {
    // Each thread has its own generator, so calls from pool threads and from the loop need no
    // lock.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string iso_local_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // When the microseconds are exactly zero, the fraction is left out and the text ends at the
    // seconds.
    if (micros != 0) std::snprintf(text + n, sizeof text - n, ".%06d", static_cast<int>(micros));
    return text;
}

boost::json::object training_log_message(std::optional<std::string> line) {
    TrainingLogDTO message;
    message.training_log = std::move(line);
    // to_json of a described struct is used here as an object.
    return http::to_json(message).as_object();
}

}  // namespace rigd::dashboard
