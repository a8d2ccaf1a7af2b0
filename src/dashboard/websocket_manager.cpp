#include "dashboard/websocket_manager.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "json/json_text.hpp"

namespace rigd::dashboard {

std::string random_uuid() {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string WebSocketManager::connect(std::shared_ptr<http::WebSocketConnection> connection) {
    std::string id = random_uuid();
    active_connections_.emplace(id, std::move(connection));
    return id;
}

void WebSocketManager::disconnect(const std::string& connection_id) {
    boost::asio::dispatch(loop_, [this, connection_id] { active_connections_.erase(connection_id); });
}

std::size_t WebSocketManager::connection_count() const { return active_connections_.size(); }

void WebSocketManager::send_message(std::string text) {
    boost::asio::dispatch(loop_, [this, text = std::move(text)] { deliver(text); });
}

void WebSocketManager::send_json(const boost::json::value& message) {
    send_message(json::dump(message, json::TextForm::compact()));
}

void WebSocketManager::deliver(const std::string& text) {
    for (auto it = active_connections_.begin(); it != active_connections_.end();) {
        if (!it->second->is_open()) {
            it = active_connections_.erase(it);
            continue;
        }
        it->second->send(text);
        ++it;
    }
}

}  // namespace rigd::dashboard
