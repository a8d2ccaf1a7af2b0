#pragma once
// The pieces of one streamed answer on their way from the generation to the HTTP stream, in order, closed by an
// end signal. Used on the event loop only; the generation posts its pushes there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <optional>
#include <string>

namespace rigd::inference {

class PieceQueue {
public:
    explicit PieceQueue(boost::asio::any_io_executor executor);

    void push(std::string piece);
    void close();
    // The next piece, waiting for it; absent once the queue is closed and empty.
    boost::asio::awaitable<std::optional<std::string>> next();

private:
    std::deque<std::string> pieces_;
    bool closed_ = false;
    boost::asio::steady_timer wake_;  // never expires by itself: push and close cancel it
};

}  // namespace rigd::inference
