#pragma once
// What the GPUs draw, as their own tools report it: the fallback for a machine without the USB power meter.

#include <optional>
#include <string_view>

#include "common/machine_paths.hpp"

namespace rigd::telemetry {

// The sum of `nvidia-smi --query-gpu=power.draw --format=csv,noheader,nounits` lines that are numbers ("[N/A]" is
// not); none when no line is.
std::optional<double> parse_nvidia_power(std::string_view output);
// The sum of the "... Power (W): <number>" lines of `rocm-smi --showpower`, one per GPU; none without such a line.
std::optional<double> parse_rocm_power(std::string_view output);

// Both tools' sums added; none when neither answered with a number. Blocking (runs the tools).
std::optional<double> gpu_power_watts(const MachinePaths& machine);

}  // namespace rigd::telemetry
