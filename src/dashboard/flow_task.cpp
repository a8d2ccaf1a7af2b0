#include "dashboard/flow_task.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

namespace rigd::dashboard {

namespace {
// Longer pauses are shortened to this; the clock's nanoseconds would overflow near the integer's limit.
constexpr long long kLongestPauseSeconds = 365LL * 24 * 3600;
}  // namespace

FlowTask::FlowTask(boost::asio::any_io_executor loop, std::optional<long long> frequency)
    : timer_(std::move(loop)), frequency_(frequency) {}

void FlowTask::cancel() {
    cancelled_ = true;
    timer_.cancel();
}

boost::asio::awaitable<void> FlowTask::pause() {
    if (!frequency_) throw std::invalid_argument("no \"frequency\" was given, so the pause has no length");
    // Zero or less would send as fast as the loop turns, flooding every client.
    if (*frequency_ < 1) {
        throw std::invalid_argument("\"frequency\" must be at least 1 second, got " + std::to_string(*frequency_));
    }
    if (cancelled_) co_return;
    timer_.expires_after(std::chrono::seconds(std::min(*frequency_, kLongestPauseSeconds)));
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;  // cancelled or elapsed: the caller looks at the flags either way
}

}  // namespace rigd::dashboard
