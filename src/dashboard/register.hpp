#pragma once
// Start-up and routes of the WebSocket module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::dashboard {

// Configures the process log (app.log in the working folder) and creates the one WebSocketManager.
void initialise_websocket(service::Services& services);
void register_websocket(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::dashboard
