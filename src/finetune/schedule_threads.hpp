#pragma once
// The two schedule threads: one runs the start check, the other the stop check, each on a fresh io_context of
// its own, one period (a minute) after its previous check finished. They are independent: the stop check goes
// on while the start check waits for a scheduled run. A failing check is written to the process log and the
// thread carries on. The threads run for the life of the service; stop() (or destruction) ends them, which
// waits for the check each is in.
//
// Thread safety: a ScheduleThreads object is created and stopped by one owner thread; the checks it holds are
// called from their own thread only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "finetune/scheduler.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::finetune {

using ScheduleCheck = std::function<boost::asio::awaitable<void>()>;

inline constexpr std::chrono::milliseconds kScheduleCheckPeriod = std::chrono::minutes(1);

// Runs one asynchronous check to completion on a fresh io_context of the calling thread; rethrows its failure.
void run_async_job(const ScheduleCheck& check);

class ScheduleThreads {
public:
    ScheduleThreads(ScheduleCheck start_check, ScheduleCheck stop_check,
                    std::chrono::milliseconds period = kScheduleCheckPeriod);
    ~ScheduleThreads();
    ScheduleThreads(const ScheduleThreads&) = delete;
    ScheduleThreads& operator=(const ScheduleThreads&) = delete;

    // Ends both threads once they are done with their current check; no check starts afterwards.
    void stop();

private:
    // The thread bodies.
    void check_start_scheduler();
    void check_stop_scheduler();
    void check_every_period(const char* name, const ScheduleCheck& check);
    // Waits one period; false when stop() came first.
    bool wait_period();

    ScheduleCheck start_check_;
    ScheduleCheck stop_check_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread start_thread_;
    std::thread stop_thread_;
};

// Starts the schedule threads over the service's schedule file and fine-tuning runs; called once at start-up,
// after the fine-tuning routes are registered; `prepare_multimodal` makes the runs of multimodal records. The
// period is a minute unless the service settings give [schedule] check_interval_seconds (a positive whole
// number). Keep the answer for the life of the service.
[[nodiscard]] std::unique_ptr<ScheduleThreads> start_schedule_threads(service::Services& services,
                                                                      PrepareScheduledRun prepare_multimodal);

}  // namespace rigd::finetune
