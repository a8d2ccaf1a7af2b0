/*
 * Runs one production as a detached coroutine that holds a shared pointer to its run. body waits
 * the settle time, calls run(), and afterwards clears the registry's running flag and makes sure
 * an outcome is set. run() activates the validation environment on the worker pool, creates the
 * ProducingProcess, spawns a watcher that polls the registry's stop signal, and awaits start().
 * cancel() cuts the pause short and spawns a stop of the process. finish() wakes every
 * wait_for_end by cancelling its timer.
 */
#include "datasets/production_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "runtime/runtime_environment.hpp"

namespace rigd::datasets {
namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kSettleTime{100};
constexpr std::chrono::milliseconds kStopPollInterval{100};

// Polls rather than waits: the stop event may be set from any thread. Lives as long as the run (`watching`).
asio::awaitable<void> watch_stop_event(std::shared_ptr<ProducingProcess> process, StopSignalPtr signal,
                                       std::shared_ptr<bool> watching) {
    // The watcher sleeps on its own timer on the run's executor. The shared watching flag lets
    // run() end the loop without keeping a handle to this coroutine.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    while (*watching) {
        if (signal->is_set()) {
            co_await process->stop();
            break;
        }
        tick.expires_after(kStopPollInterval);
        // as_tuple turns a cancelled or failed wait into a result instead of an exception, so the
        // loop simply checks the flag again.
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

ProductionRun::ProductionRun(const Settings& settings, asio::thread_pool& workers, asio::any_io_executor executor,
                             LlmProductDatasetDTO request)
    : settings_(settings), workers_(workers), executor_(executor), request_(std::move(request)), pause_(executor) {}

std::shared_ptr<ProductionRun> ProductionRun::launch(const Settings& settings, asio::thread_pool& workers,
                                                     asio::any_io_executor executor, LlmProductDatasetDTO request) {
    auto production = std::make_shared<ProductionRun>(settings, workers, executor, std::move(request));
    asio::co_spawn(
        executor, [production]() -> asio::awaitable<void> { co_await production->body(); }, asio::detached);
    return production;
}

void ProductionRun::cancel() {
    // Repeated cancels and cancels after the end do nothing, so only the first one spawns a stop.
    if (done() || cancelled_) return;
    cancelled_ = true;
    // This wakes a pending settle pause at once. Later pauses see cancelled_ and return without
    // waiting.
    pause_.cancel();
    // Before run() has made the process there is nothing to stop here; run() checks cancelled_
    // right after making it.
    if (process_) {
        asio::co_spawn(
            executor_, [process = process_]() -> asio::awaitable<void> { co_await process->stop(); }, asio::detached);
    }
}

asio::awaitable<void> ProductionRun::wait_for_end(std::chrono::milliseconds limit) {
    if (done()) co_return;
    // Each waiter gets its own timer. It expires after `limit`, or finish() cancels it earlier.
    // Either way the await below returns without throwing.
    auto waiter = std::make_shared<asio::steady_timer>(executor_, limit);
    end_waiters_.push_back(waiter);
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer is dropped once woken, so end_waiters_ only holds pending waits.
    std::erase(end_waiters_, waiter);
}

asio::awaitable<void> ProductionRun::ended() {
    // self keeps the run alive across the loop of one-hour waits, which ends as soon as finish()
    // wakes the current wait.
    const auto self = shared_from_this();
    while (!done()) co_await wait_for_end(std::chrono::hours(1));
}

asio::awaitable<void> ProductionRun::pause(std::chrono::milliseconds time) {
    if (cancelled_) co_return;
    pause_.expires_after(time);
    co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// outcome_ is set before the waiters are woken, so each woken waiter already sees done().
void ProductionRun::finish(Outcome outcome) {
    outcome_ = outcome;
    for (const auto& waiter : end_waiters_) waiter->cancel();
}

asio::awaitable<void> ProductionRun::body() {
    co_await pause(kSettleTime);
    if (!cancelled_) co_await run();
    // The flag is cleared on every path out of run(), including an early return and a cancel
    // before the run began.
    LLMProduceDatasetStateManager::set_producing_running(false);
    // This covers a cancel during the first pause, and an environment failure that came after a
    // cancel.
    if (!done()) finish(Outcome::cancelled);
}

asio::awaitable<void> ProductionRun::run() {
    // The start route already set the flag before launch; it is set again here for the actual
    // start of work.
    LLMProduceDatasetStateManager::set_producing_running(true);
    const StopSignalPtr signal = make_stop_signal();
    LLMProduceDatasetStateManager::set_stop_producing_event(signal);

    std::string failure;
    const std::optional<runtime::RuntimeEnvironment> environment =
        co_await runtime::activate_validation_environment(workers_, settings_, failure);
    if (!environment) {
        diag::print("An error occurred: " + failure);
        // A failure that follows a cancel is printed but not recorded, and body() then ends the
        // run as cancelled.
        if (!cancelled_) {
            failure_ = failure;
            finish(Outcome::failed);
        }
        co_return;
    }
    process_ = std::make_shared<ProducingProcess>(settings_, workers_, executor_, request_, environment->name);
    if (cancelled_) co_await process_->stop();  // a cancel came before there was a process to stop
    auto watching = std::make_shared<bool>(true);
    asio::co_spawn(executor_, watch_stop_event(process_, signal, watching), asio::detached);

    co_await pause(kSettleTime);
    bool failed = false;
    try {
        // start() also throws when a stop came first. With cancelled_ set, that error is not taken
        // as the run's failure.
        boost::json::array records = co_await process_->start();
        records_ = std::move(records);
    } catch (const std::exception& error) {
        failed = true;
        if (!cancelled_) {
            diag::print(std::string("An error occurred: ") + error.what());
            failure_ = error.what();
        }
    }
    *watching = false;
    // Stop is called after every end, whether start() returned or threw, so no worker or
    // descendant is left behind.
    co_await process_->stop();
    LLMProduceDatasetStateManager::set_producing_running(false);
    // A cancel wins over a successful start(): the run is reported cancelled, even if records were
    // read.
    if (cancelled_) {
        finish(Outcome::cancelled);
    } else {
        finish(failed ? Outcome::failed : Outcome::finished);
    }
}

}  // namespace rigd::datasets
