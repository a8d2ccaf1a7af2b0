#pragma once
// One started data flow: whether it should go on, the pause it waits in between two messages, and whether it
// was cancelled. Shared by the WebSocketManager (which stops or cancels it) and the flow's coroutine. Use from
// the event loop, except cancelled(), which blocking work on the worker pool may poll.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace rigd::dashboard {

class FlowTask {
public:
    FlowTask(boost::asio::any_io_executor loop, std::optional<long long> frequency);

    // The continue flag: cleared by a stop, the flow then ends after its current pause.
    bool should_continue() const { return should_continue_ && !cancelled_; }
    void set_continue(bool value) { should_continue_ = value; }

    // Cancelled flows end at once: the pause is cut short and nothing more is sent.
    bool cancelled() const { return cancelled_; }
    void cancel();

    // Waits `frequency` seconds (shorter when cancelled). Throws std::invalid_argument when the flow was started
    // without a frequency of at least one second, so such a flow ends after its first message.
    boost::asio::awaitable<void> pause();

private:
    boost::asio::steady_timer timer_;
    std::optional<long long> frequency_;
    bool should_continue_ = true;
    std::atomic<bool> cancelled_{false};
};

}  // namespace rigd::dashboard
