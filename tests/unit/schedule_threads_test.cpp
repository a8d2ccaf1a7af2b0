/*
 * Tests run_async_job, which runs a coroutine to its end on the calling thread, and
 * ScheduleThreads, which calls a start check and a stop check repeatedly at a given period until
 * stop is called. The threading test shares one mutex and condition variable with both checks. It
 * counts their calls to show that a blocked or failing start check does not hold up the stop
 * check.
 */
#include "finetune/schedule_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace rigd::finetune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

TEST(ScheduleThreads, RunAsyncJobRunsTheCheckToItsEndOnTheCallingThreadAndRethrows) {
    std::thread::id ran_on;
    bool finished = false;
    // The timer wait forces at least one real suspension, so the test shows run_async_job waits
    // for the coroutine to resume and finish, not just for its first step.
    run_async_job([&]() -> asio::awaitable<void> {
        ran_on = std::this_thread::get_id();
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor, milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        finished = true;
    });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(finished);
    // The exception thrown inside the coroutine reaches the caller with its own type.
    EXPECT_THROW(run_async_job([]() -> asio::awaitable<void> {
                     throw std::runtime_error("schedule file is not JSON");
                     // The co_return makes the lambda a coroutine, so the throw happens inside the
                     // coroutine body rather than when the lambda is called.
                     co_return;
                 }),
                 std::runtime_error);
}

TEST(ScheduleThreads, NoCheckRunsBeforeTheFirstPeriodIsOver) {
    std::atomic<int> checks = 0;
    const ScheduleCheck count = [&checks]() -> asio::awaitable<void> {
        ++checks;
        co_return;
    };
    // With a one-hour period and an immediate stop, no check may have run at all.
    ScheduleThreads threads(count, count, hours(1));
    threads.stop();
    EXPECT_EQ(checks, 0);
}

// The start check fails once, then waits for a run that lasts until the test releases it; meanwhile the stop
// check, failing every other time, keeps coming round.
TEST(ScheduleThreads, StopChecksGoOnWhileTheStartCheckWaitsForARunAndAfterFailures) {
    std::mutex mutex;
    std::condition_variable changed;
    int start_checks = 0;
    int stop_checks = 0;
    bool run_released = false;
    const ScheduleCheck start = [&]() -> asio::awaitable<void> {
        std::unique_lock lock(mutex);
        // The count and the notify happen under the lock, so the test thread's predicate waits see
        // every change.
        const int call = ++start_checks;
        changed.notify_all();
        if (call == 1) throw std::runtime_error("schedule file is not JSON");
        // The second call blocks here. wait releases the mutex while blocked, so the stop check
        // and the test thread can still take it.
        if (call == 2) changed.wait(lock, [&] { return run_released; });
        co_return;
    };
    const ScheduleCheck stop = [&]() -> asio::awaitable<void> {
        std::lock_guard lock(mutex);
        const int call = ++stop_checks;
        changed.notify_all();
        // Odd-numbered calls throw, so the stop thread has to outlive failures and keep calling.
        if (call % 2 == 1) throw std::runtime_error("no trainer log");
        co_return;
    };

    ScheduleThreads threads(start, stop, milliseconds(1));
    std::unique_lock lock(mutex);
    // Exactly two start checks: the first failed, and the second is now blocked waiting for the
    // release.
    ASSERT_TRUE(changed.wait_for(lock, seconds(60), [&] { return start_checks == 2; }));
    const int stops_before = stop_checks;
    // Four more stop checks while the start check is blocked show that the two checks do not wait
    // on each other.
    ASSERT_TRUE(changed.wait_for(lock, seconds(60), [&] { return stop_checks >= stops_before + 4; }));
    EXPECT_EQ(start_checks, 2);  // still waiting for its run
    // Set while the lock from the waits is still held, so the blocked check sees the new value
    // when it wakes.
    run_released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, seconds(60), [&] { return start_checks >= 3; }));
    // Released before stop so that any check still running can take the mutex and return.
    lock.unlock();
    threads.stop();
}

}  // namespace
}  // namespace rigd::finetune
