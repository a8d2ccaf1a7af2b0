#pragma once
// Runs blocking work on the worker pool and resumes the awaiting coroutine on its own executor, so the event
// loop never waits on a disk, a tool or a one-second reading. Exceptions travel back to the awaiting side.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace rigd {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F work) {
    using Result = std::invoke_result_t<F>;
    co_return co_await boost::asio::co_spawn(
        pool.get_executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace rigd
