#pragma once
// Local-time texts in the service's time-stamp forms, and the clock that time-of-day behaviour asks for "now"
// (the scheduler takes one so its tests can stand inside or outside a window without waiting).

#include <chrono>
#include <functional>
#include <string>

namespace rigd {

// The current local time formatted with strftime, e.g. "%Y-%m-%d_%H-%M-%S".
std::string local_time_text(const char* format);

// Answers the current time; copies may be called from any thread.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The machine's wall clock.
Clock system_clock();

}  // namespace rigd
