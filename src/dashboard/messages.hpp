#pragma once
// The identity and time stamp every WebSocket message carries, and the one message other subsystems build themselves: a
// training run's console line (records.hpp declares all the messages).

#include <boost/json/object.hpp>
#include <optional>
#include <string>

namespace rigd::dashboard {

// A fresh version-4 UUID in canonical lower-case text.
std::string random_uuid();

// "2025-04-01T09:30:15.123456" for now, local time, no zone.
std::string iso_local_now();

// A TrainingLogDTO: one line of a running training's console output, with its line feed.
boost::json::object training_log_message(std::optional<std::string> line);

}  // namespace rigd::dashboard
