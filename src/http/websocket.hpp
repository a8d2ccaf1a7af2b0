#pragma once
// One accepted WebSocket connection. Sends are queued and written one at a time in order; a connection whose
// client has gone, or that falls too far behind, closes itself and later sends are dropped quietly, so a
// sender never fails because of one client. Use from the event loop's thread only.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace rigd::http {

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    struct Impl;
    explicit WebSocketConnection(std::unique_ptr<Impl> impl);
    ~WebSocketConnection();

    // Queues one text frame.
    void send(std::string text);
    // The next message's payload; nothing once the connection has closed.
    boost::asio::awaitable<std::optional<std::string>> receive();
    bool is_open() const;
    void close();

private:
    boost::asio::awaitable<void> write_queue();
    std::unique_ptr<Impl> impl_;
};

}  // namespace rigd::http
