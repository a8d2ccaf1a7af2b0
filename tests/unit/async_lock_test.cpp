#include "common/async_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>

namespace rigd {
namespace {
namespace asio = boost::asio;

// Three turns that each give the loop away while holding the lock: they must not interleave, and they run in
// the order they asked.
TEST(AsyncLock, HoldersTakeTurnsInArrivalOrder) {
    asio::io_context loop;
    AsyncLock lock(loop.get_executor());
    std::string trace;
    for (const char name : {'a', 'b', 'c'}) {
        asio::co_spawn(
            loop,
            [&lock, &trace, name]() -> asio::awaitable<void> {
                const AsyncLock::Holder turn = co_await lock.acquire();
                trace += name;
                for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                trace += static_cast<char>(std::toupper(name));
            },
            asio::detached);
    }
    loop.run();
    EXPECT_EQ(trace, "aAbBcC");
}

}  // namespace
}  // namespace rigd
