#pragma once
// Local-time texts in the service's time-stamp forms.

#include <string>

namespace rigd {

// The current local time formatted with strftime, e.g. "%Y-%m-%d_%H-%M-%S".
std::string local_time_text(const char* format);

}  // namespace rigd
