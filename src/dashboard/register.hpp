#pragma once
// Start-up and routes of the WebSocket module.

#include <string>
#include <string_view>

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::dashboard {

// Configures the process log (app.log in the working folder), makes the validation conda environment of the
// machine's GPU maker available, and creates the one WebSocketManager with its data flows.
void initialise_websocket(service::Services& services);
void register_websocket(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::dashboard
