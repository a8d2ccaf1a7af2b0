#include "http/websocket.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket_impl.hpp"

namespace rigd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
// A client this far behind is not reading; it is dropped rather than let the queue grow without bound.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() = default;

bool WebSocketConnection::is_open() const { return impl_->open; }

void WebSocketConnection::send(std::string text) {
    if (!impl_->open) return;
    impl_->queued_bytes += text.size();
    if (impl_->queued_bytes > kMaxQueuedBytes) {
        close();
        return;
    }
    impl_->queue.push_back(std::move(text));
    if (impl_->writing) return;
    impl_->writing = true;
    asio::co_spawn(impl_->ws.get_executor(), write_queue(), asio::detached);
}

asio::awaitable<void> WebSocketConnection::write_queue() {
    auto self = shared_from_this();  // keeps the connection alive while a frame is in flight
    while (impl_->open && !impl_->queue.empty()) {
        impl_->ws.text(true);
        auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(impl_->queue.front()),
                                                      asio::as_tuple(asio::use_awaitable));
        impl_->queued_bytes -= impl_->queue.front().size();
        impl_->queue.pop_front();
        if (ec) {
            impl_->open = false;
            beast::get_lowest_layer(impl_->ws).close();
        }
    }
    impl_->queue.clear();
    impl_->queued_bytes = 0;
    impl_->writing = false;
}

asio::awaitable<std::optional<std::string>> WebSocketConnection::receive() {
    if (!impl_->open) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await impl_->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        impl_->open = false;
        co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
}

void WebSocketConnection::close() {
    if (!impl_->open) return;
    impl_->open = false;
    // Closing the socket ends any pending read or write at once; a polite close handshake could wait on a
    // client that no longer reads.
    beast::get_lowest_layer(impl_->ws).close();
}

}  // namespace rigd::http
