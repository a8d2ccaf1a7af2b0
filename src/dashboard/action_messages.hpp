#pragma once
// What a client sends over the WebSocket to switch the flows: reading it into an ActionMessageDTO, the text
// that tells a rejected message's faults, and the echo every connection gets for an accepted ACTION message.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard/records.hpp"
#include "http/records.hpp"

namespace rigd::dashboard {

// The message, or nothing with `errors` filled (field errors in the request validators' shape).
std::optional<ActionMessageDTO> parse_action_message(const boost::json::value& message, http::FieldErrors& errors);

// One line for the log: "2 validation errors for ActionMessageDTO: action: Field required [type=missing]; ...".
std::string describe_errors(const http::FieldErrors& errors);

// "Received and processed message: ACTION - DASHBOARD_DATA_FLOW - True - 2" (None when there is no frequency).
std::string echo_text(const ActionMessageDTO& message);

// Text forms a client may send for the optional base members.
bool is_uuid4_text(std::string_view text);
bool is_date_time_text(std::string_view text);

}  // namespace rigd::dashboard
