#pragma once
// What the metrics keep for the life of the service: the last machine reading, reused by every scrape within the
// reading interval, and the lock that lets only one scrape at a time take a new one (so the tools never run twice
// at once for the metrics). Loop only.

#include <chrono>
#include <optional>

#include "common/async_lock.hpp"
#include "metrics/machine_snapshot.hpp"

namespace rigd::metrics {

struct MetricsModule {
    MetricsModule(boost::asio::any_io_executor executor, std::chrono::milliseconds interval)
        : turns(std::move(executor)), reading_interval(interval) {}
    AsyncLock turns;
    std::chrono::milliseconds reading_interval;
    std::optional<MachineSnapshot> last;
    std::chrono::steady_clock::time_point last_taken;
};

}  // namespace rigd::metrics
