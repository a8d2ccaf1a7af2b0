#pragma once
// The HTTP/1.1 and WebSocket server: one acceptor and one coroutine per connection on the event loop's
// io_context, keep-alive, a body limit (413), a time limit on reading each request, and answers written
// whole, as chunks or from a producer. The server knows nothing of routes: it hands each request to its
// Application.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"

namespace rigd::http {

class Application {
public:
    virtual ~Application() = default;
    virtual boost::asio::awaitable<Response> handle(Request& request) = 0;
    // Whether an upgrade request for this path is served; the handshake is refused with 404 otherwise.
    virtual bool accepts_websocket(const Request& request) const = 0;
    // Runs for the life of the connection.
    virtual boost::asio::awaitable<void> serve_websocket(std::shared_ptr<WebSocketConnection> connection,
                                                         Request& request) = 0;
};

struct ServerLimits {
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    std::size_t max_header_bytes = 64 * 1024;
    // Waiting for and reading one request (headers and body); a client slower than this is disconnected.
    std::chrono::seconds request_timeout{60};
    // Writing one piece of an answer; a client that stops reading for this long is disconnected.
    std::chrono::seconds write_timeout{60};
};

class Server {
public:
    Server(boost::asio::io_context& io, Application& app, ServerLimits limits);
    ~Server();

    // Binds and listens at once so that a taken port is reported before anything else starts.
    boost::system::error_code listen(const std::string& host, unsigned short port);
    unsigned short port() const;
    // Starts accepting on the io_context.
    void start();

    struct State;  // shared with the connection coroutines, which may outlive a call

private:
    std::shared_ptr<State> state_;
};

}  // namespace rigd::http
