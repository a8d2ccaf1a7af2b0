#pragma once
// The messages the service sends over the WebSocket. Every message starts with a fresh version-4 UUID, the
// local time it was built (ISO 8601, microseconds left out when zero) and its type.

#include <boost/json/object.hpp>
#include <optional>
#include <string>

namespace rigd::dashboard {

// "2025-04-01T09:30:15.123456" for now, local time, no zone.
std::string iso_local_now();

// The members every message begins with: "uuid", "timestamp", "type".
boost::json::object message_base(const char* type);

// One line of a running training's console output, with its line feed.
boost::json::object training_log_message(std::optional<std::string> line);

}  // namespace rigd::dashboard
