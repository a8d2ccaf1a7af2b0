#pragma once
// Inside http/ only: the Beast stream behind a WebSocketConnection.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <string>

#include "http/websocket.hpp"

namespace rigd::http {

struct WebSocketConnection::Impl {
    explicit Impl(boost::beast::tcp_stream stream) : ws(std::move(stream)) {}
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
    bool open = true;
};

}  // namespace rigd::http
