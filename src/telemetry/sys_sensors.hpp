#pragma once
// Temperature readings of the kernel's hardware-monitoring chips (hwmon under MachinePaths::sys_root) and the
// CPU temperature taken from them. Reads files only; keeps no state; safe from any thread.

#include <optional>
#include <string>
#include <vector>

#include "common/machine_paths.hpp"

namespace rigd::telemetry {

struct TemperatureReading {
    std::string chip;   // the chip's name file, e.g. "k10temp", "coretemp", "nvme", "amdgpu"
    std::string label;  // the sensor's label file, or empty
    double current = 0; // Celsius
};

// Every temperature input of every chip: <sys>/class/hwmon/hwmon*/temp*_input (or under the chip's device/
// folder, where some drivers put them), in Celsius. An input or a name that cannot be read or parsed leaves
// that one sensor out, as drivers report errors on sensors that are switched off. None when there is no chip.
std::vector<TemperatureReading> read_temperature_sensors(const MachinePaths& machine);

// Chips that are not the CPU: network adapters, NVMe drives, the ACPI thermal zone and AMD GPUs, by the
// start of their lower-cased name.
bool is_non_cpu_chip(const std::string& chip);

// The maximum current reading of the CPU chips; nothing when no reading remains.
std::optional<double> cpu_temperature_from(const std::vector<TemperatureReading>& readings);

}  // namespace rigd::telemetry
