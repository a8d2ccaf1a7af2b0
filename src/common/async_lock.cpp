/*
 * Hands the lock straight from the releaser to the oldest waiter. Each waiter parks on a timer
 * that never expires. release cancels the front timer without clearing held_, so a newcomer cannot
 * slip in between.
 */
#include "common/async_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rigd {
namespace asio = boost::asio;

asio::awaitable<AsyncLock::Holder> AsyncLock::acquire() {
    if (!held_) {
        held_ = true;
        co_return Holder(this);
    }
    auto turn = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    waiting_.push_back(turn);
    co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));  // ends when release hands over
    co_return Holder(this);
}

void AsyncLock::release() {
    if (waiting_.empty()) {
        held_ = false;
        return;
    }
    const std::shared_ptr<asio::steady_timer> next = waiting_.front();
    waiting_.pop_front();
    next->cancel();  // stays held: the next waiter takes it
}

}  // namespace rigd
