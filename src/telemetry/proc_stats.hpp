#pragma once
// Readers of the kernel's statistics under /proc: CPU times, memory and swap counters, per-disk and
// per-interface counters. Each reader is a pure parser of one file's text plus a function that reads the file
// from MachinePaths::proc_root; they keep no state and are safe from any thread. A file that cannot be read or
// lacks what is needed raises ProcStatsError, which passes to the caller of the telemetry reading.
//
// measure_cpu_loading() sleeps for its window (one second in the service): call it on the worker pool, never on
// the event loop.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/machine_paths.hpp"

namespace rigd::telemetry {

class ProcStatsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole text of a file under /proc or /sys (they report a size of 0, so it is read to its end).
std::string read_proc_file(const std::filesystem::path& file);

// System-wide CPU times from the "cpu" line of /proc/stat, in clock ticks. Kernels that print fewer columns
// leave the rest at 0.
struct CpuTimes {
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
           guest_nice = 0;
};
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
CpuTimes read_cpu_times(const MachinePaths& machine);

// Busy share between two samples, in percent with one decimal: busy is all time except idle and I/O wait.
// Guest time is already counted in user and nice time, so it is left out of the total. A counter that went
// backwards counts as 0; no time passed gives 0.0.
double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after);

// Takes a sample, sleeps for `window`, takes another. Blocks the caller for the window.
double measure_cpu_loading(const MachinePaths& machine, std::chrono::milliseconds window = std::chrono::seconds(1));

// MemTotal, MemAvailable and MemFree of /proc/meminfo, in bytes.
struct MemoryCounters {
    std::uint64_t total = 0, available = 0, free = 0;
};
std::optional<MemoryCounters> parse_meminfo(std::string_view meminfo);
MemoryCounters read_memory_counters(const MachinePaths& machine);

// Cumulative bytes swapped in and out since boot: pswpin and pswpout of /proc/vmstat, counted in 4 KiB pages.
// A kernel without these lines reports 0.
struct SwapCounters {
    std::uint64_t swapped_in = 0, swapped_out = 0;
};
SwapCounters parse_vmstat(std::string_view vmstat);
SwapCounters read_swap_counters(const MachinePaths& machine);

// Cumulative bytes read and written per block device of /proc/diskstats (sectors there are 512 bytes whatever
// the device's own sector size), by kernel name.
struct DiskCounters {
    std::uint64_t read_bytes = 0, write_bytes = 0;
};
std::map<std::string, DiskCounters> parse_diskstats(std::string_view diskstats);
std::map<std::string, DiskCounters> read_disk_counters(const MachinePaths& machine);

// Cumulative bytes per network interface of /proc/net/dev, by interface name.
struct InterfaceCounters {
    std::uint64_t bytes_recv = 0, bytes_sent = 0;
};
std::map<std::string, InterfaceCounters> parse_net_dev(std::string_view net_dev);
std::map<std::string, InterfaceCounters> read_interface_counters(const MachinePaths& machine);

}  // namespace rigd::telemetry
