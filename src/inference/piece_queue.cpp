/*
 * A single-consumer queue on one executor. push and close record their change and then cancel a
 * timer that never expires by itself, which wakes a coroutine waiting in next.
 */
#include "inference/piece_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rigd::inference {
namespace asio = boost::asio;

PieceQueue::PieceQueue(asio::any_io_executor executor) : wake_(std::move(executor)) {
    wake_.expires_at(asio::steady_timer::time_point::max());
}

void PieceQueue::push(std::string piece) {
    pieces_.push_back(std::move(piece));
    wake_.cancel();
}

void PieceQueue::close() {
    closed_ = true;
    wake_.cancel();
}

asio::awaitable<std::optional<std::string>> PieceQueue::next() {
    // The timer is rearmed before each wait because a cancel with no wait pending has no effect,
    // and the condition is checked again after every wake.
    while (pieces_.empty() && !closed_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (pieces_.empty()) co_return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
}

}  // namespace rigd::inference
