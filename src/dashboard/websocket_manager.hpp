#pragma once
// The one registry of open WebSocket connections. Sends go to every registered connection; a connection
// that has gone is dropped on the way and the others still get the message. Every operation may be called
// from any thread: work is handed to the event loop, which alone touches the connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>

#include "http/websocket.hpp"

namespace rigd::dashboard {

class WebSocketManager {
public:
    explicit WebSocketManager(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}

    // Registers a connection under a fresh random id (event loop only: the connection lives there).
    std::string connect(std::shared_ptr<http::WebSocketConnection> connection);
    void disconnect(const std::string& connection_id);

    // A text frame to every connection.
    void send_message(std::string text);
    // A message to every connection as JSON text: members in their order, non-ASCII as UTF-8.
    void send_json(const boost::json::value& message);

    std::size_t connection_count() const;  // event loop only

private:
    void deliver(const std::string& text);

    boost::asio::any_io_executor loop_;
    std::map<std::string, std::shared_ptr<http::WebSocketConnection>> active_connections_;
};

// A fresh version-4 UUID in canonical lower-case text.
std::string random_uuid();

}  // namespace rigd::dashboard
