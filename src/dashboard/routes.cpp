#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "json/json_parse.hpp"
#include "dashboard/register.hpp"
#include "service/services.hpp"

namespace rigd::dashboard {

namespace {

boost::asio::awaitable<void> websocket_endpoint(WebSocketManager& manager,
                                                std::shared_ptr<http::WebSocketConnection> connection) {
    const std::string id = manager.connect(connection);
    while (auto text = co_await connection->receive()) {
        boost::system::error_code ec;
        boost::json::value message = json::parse(*text, ec);
        if (ec) {
            manager.send_message("Error: Invalid JSON format.");
            diag::error("Invalid JSON format.");
            continue;
        }
    }
    manager.disconnect(id);
    diag::info("WebSocket disconnected.");
}

}  // namespace

void initialise_websocket(service::Services& services) {
    diag::configure_log_file("app.log");
    services.websockets = std::make_unique<WebSocketManager>(services.loop.get_executor());
}

void register_websocket(http::RouteGroup& group, service::Services& services) {
    WebSocketManager& manager = *services.websockets;
    group.websocket("/ws", [&manager](std::shared_ptr<http::WebSocketConnection> connection,
                                      http::Request&) { return websocket_endpoint(manager, std::move(connection)); });
}

}  // namespace rigd::dashboard
