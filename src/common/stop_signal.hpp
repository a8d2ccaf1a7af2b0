#pragma once
// A one-shot stop flag owned by one task run: set from any thread, polled by the run's watcher. Setting it
// twice changes nothing and it is never reset; the next run makes a new one.

#include <atomic>
#include <memory>

namespace rigd {

class StopSignal {
public:
    void set() { set_.store(true, std::memory_order_release); }
    bool is_set() const { return set_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> set_{false};
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

inline StopSignalPtr make_stop_signal() { return std::make_shared<StopSignal>(); }

}  // namespace rigd
