#pragma once
// Readings of the host for the dashboard and the node reports: CPU (name, load, temperature), main memory,
// cumulative network traffic, and the host's name and addresses. The scratch SSD is read in scratch_ssd.hpp.
//
// Every reading is fresh (nothing is cached) and BLOCKS its caller: the CPU reading for its one-second load
// window, the others while `lscpu`, `dmidecode` or `ip` run. Call them on the worker pool (rigd::run_blocking),
// never on the event loop. They share nothing but RamDTO::show_cache and the SystemDTOState they are given, so
// they are safe from any thread. Failures of /proc (ProcStatsError) and of the local-address lookup
// (boost::system::system_error) pass to the caller; a missing or failing tool gives the documented fallback.
//
// The pure parts (tool-output parsers, record arithmetic) are declared beside each reading for the tests.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/machine_paths.hpp"
#include "telemetry/host_records.hpp"
#include "telemetry/proc_stats.hpp"
#include "telemetry/wsl_temperature.hpp"

namespace rigd::telemetry {

// --- CPU ---

// The model name of `lscpu` output: the first line containing "Model name" or "名稱", the text between its
// first ":" and the next one (or the end), trimmed.
std::optional<std::string> cpu_name_from_lscpu(std::string_view output);

// Runs `lscpu`; "Unknown" when it fails or names no model.
std::string get_cpu_name();

// The CPU temperature in Celsius. While the sensors are believed to work, or the host is not WSL, the hardware
// sensors answer (their finding nothing turns `state.is_sensor_ok` false for good and gives 0.0); otherwise the
// last temperature received by UDP. is_wsl() is asked only once the sensors failed, and starts the receiver.
double get_cpu_temperature(const MachinePaths& machine, SystemDTOState& state = system_dto_state(),
                           const WslMonitorOptions& wsl = {});

// Name, load over `window` (the caller waits for it), temperature.
CpuDTO get_cpu_loading_state(const MachinePaths& machine, SystemDTOState& state = system_dto_state(),
                             const WslMonitorOptions& wsl = {},
                             std::chrono::milliseconds window = std::chrono::seconds(1));

// --- Memory ---

// The part number of `dmidecode -t memory` output: the first line containing "Part Number", the text between its
// first ":" and the next one (or the end), trimmed.
std::optional<std::string> ram_name_from_dmidecode(std::string_view output);

// Runs `dmidecode -t memory` (it needs administrator rights); "Unknow" when it fails or names no part.
std::string get_ram_name();

// Whether a kernel version text (/proc/version) is WSL's: it contains "Microsoft" or "WSL", any letter case.
bool kernel_version_is_wsl(std::string_view proc_version);

// The record from the counters. Used memory is total minus available, or total minus free (the page cache
// counted as used) when `page_cache_is_used`; GiB with 2 decimals, and the percentage follows the rounded GiB.
RamDTO ram_record(std::string ram_name, const MemoryCounters& memory, const SwapCounters& swap,
                  bool page_cache_is_used);

// The page cache counts as used while RamDTO::show_cache is set, except under WSL.
RamDTO get_ram_loading_state(const MachinePaths& machine);

// memory_total_gb of the reading above, without asking dmidecode.
double get_ram_total(const MachinePaths& machine);

// --- Network ---

NetworkDTO network_record(const std::map<std::string, InterfaceCounters>& interfaces);
NetworkDTO get_network_info(const MachinePaths& machine);

// --- Addresses ---

std::string get_hostname();

// The local IPv4 address the routing table would use towards `towards`:`port` (a UDP socket is connected there
// and asked for its own address; no packet is sent). boost::system::system_error when there is no route.
std::string get_IP(const std::string& towards = "8.8.8.8", std::uint16_t port = 80);

// The third word of the first line of `ip route` output containing "default via"; "Unknown" otherwise.
std::string default_gateway_from_ip_route(std::string_view output);

// Runs `ip route`; "Unknown" when it fails or lists no default route.
std::string get_default_gateway();

IPDTO get_IP_loading_state();

}  // namespace rigd::telemetry
