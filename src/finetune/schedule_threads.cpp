/*
 * Runs the schedule's start check and stop check, each on its own thread, once every period until
 * stopped. Each thread waits one period on a condition variable that stop() can cut short, then
 * runs its check to completion on a fresh io_context and logs any failure. start_schedule_threads
 * reads the period from the service settings and gives both checks one shared ScheduleContext.
 */
#include "finetune/schedule_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/diagnostics.hpp"
#include "finetune/scheduler.hpp"
#include "service/services.hpp"

namespace rigd::finetune {
namespace asio = boost::asio;

void run_async_job(const ScheduleCheck& check) {
    asio::io_context loop(1);
    std::exception_ptr failure;
    // The completion handler receives the coroutine's exception, or null on success; loop.run()
    // returns only once the check has ended.
    asio::co_spawn(loop, check(), [&failure](std::exception_ptr error) { failure = std::move(error); });
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

ScheduleThreads::ScheduleThreads(ScheduleCheck start_check, ScheduleCheck stop_check,
                                 std::chrono::milliseconds period)
    : start_check_(std::move(start_check)), stop_check_(std::move(stop_check)), period_(period) {
    // If the second thread cannot be created, stop() joins the first, since destroying a joinable
    // std::thread calls std::terminate.
    start_thread_ = std::thread([this] { check_start_scheduler(); });
    try {
        stop_thread_ = std::thread([this] { check_stop_scheduler(); });
    } catch (...) {
        stop();
        throw;
    }
}

ScheduleThreads::~ScheduleThreads() { stop(); }

void ScheduleThreads::stop() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the mutex means a thread between its predicate test and its wait
        // cannot miss the notify.
        stopping_ = true;
    }
    wake_.notify_all();
    if (start_thread_.joinable()) start_thread_.join();
    if (stop_thread_.joinable()) stop_thread_.join();
}

void ScheduleThreads::check_start_scheduler() { check_every_period("start", start_check_); }

void ScheduleThreads::check_stop_scheduler() { check_every_period("stop", stop_check_); }

void ScheduleThreads::check_every_period(const char* name, const ScheduleCheck& check) {
    // The first check runs one full period after construction, not at once.
    while (wait_period()) {
        try {
            run_async_job(check);
        } catch (const std::exception& error) {
            diag::error(std::string("Schedule ") + name + " check failed: " + error.what());
        } catch (...) {
            diag::error(std::string("Schedule ") + name + " check failed");
        }
    }
}

bool ScheduleThreads::wait_period() {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate answers true only when stopping_ was set, so true here means the
    // whole period passed.
    return !wake_.wait_for(lock, period_, [this] { return stopping_; });
}

std::unique_ptr<ScheduleThreads> start_schedule_threads(service::Services& services,
                                                        PrepareScheduledRun prepare_multimodal) {
    std::chrono::milliseconds period = kScheduleCheckPeriod;
    if (const auto seconds = services.settings.load_service_config().get_int("schedule", "check_interval_seconds")) {
        // Zero and negative intervals are refused rather than clamped.
        if (*seconds <= 0) throw std::runtime_error("[schedule] check_interval_seconds must be a positive number");
        period = std::chrono::seconds(*seconds);
    }
    if (!services.finetune || !services.finetune->run_services) {
        throw std::logic_error("The schedule threads start after the fine-tuning routes are registered");
    }
    auto context = std::make_shared<const ScheduleContext>(
        make_schedule_context(services.settings, *services.finetune->run_services, std::move(prepare_multimodal)));
    // Both checks share one const context through the shared_ptr, which keeps it alive for as long
    // as either thread holds its check.
    return std::make_unique<ScheduleThreads>([context] { return check_schedule_and_run_finetune(*context); },
                                             [context] { return check_schedule_and_stop_finetune(*context); },
                                             period);
}

}  // namespace rigd::finetune
