#pragma once
// The scratch SSD readings: the volume mounted at MachinePaths::scratch_mount (a drive or the two-drive array
// that the SSD routes mount there) with its file-system usage and cumulative I/O, and the models of the block
// devices. Each reading runs `lsblk` (and `df`) and BLOCKS until they end: call it on the worker pool, never on
// the event loop. No state; safe from any thread. A failing `lsblk`, /proc or statvfs passes to the caller
// (ToolError, ProcStatsError, std::system_error); a volume that is not mounted gives the "NotFound" record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine_paths.hpp"
#include "telemetry/host_records.hpp"
#include "telemetry/proc_stats.hpp"

namespace rigd::telemetry {

// Devices of `lsblk -o NAME,TYPE,MOUNTPOINT` output whose line contains `mount_point`: the first word, without
// the tree mark "└─". An array mounted there is listed under each of its drives, so it is named once per drive.
std::vector<std::string> scratch_devices_from_lsblk(std::string_view output, const std::string& mount_point);

// The mount point (sixth column) of the first `df -h` line for /dev/<device>.
std::optional<std::string> mount_point_from_df(std::string_view output, const std::string& device);

// File-system usage in bytes, as statvfs gives it: `used` is the size less the free blocks, `available` what
// unprivileged users may still write.
struct FileSystemUsage {
    std::uint64_t total = 0, used = 0, available = 0;
};
FileSystemUsage file_system_usage(const std::filesystem::path& mount_point);

// One record: GiB with 2 decimals, the used share of (used + available) with one decimal, I/O counters when the
// kernel keeps some for the device (0 otherwise).
SsdDTO ssd_record(const std::string& device, const FileSystemUsage& usage, const std::optional<DiskCounters>& io);

// The record standing for "nothing mounted": named "NotFound", every number 0.
SsdDTO not_found_ssd();

// One record per named device that `df` shows mounted, in `lsblk` order; the "NotFound" record alone when none.
std::vector<SsdDTO> get_ssd_list(const MachinePaths& machine);
SsdDTO get_ssd_loading_state(const MachinePaths& machine);  // the first record of the list
std::size_t get_ssd_num(const MachinePaths& machine);       // at least 1

// Every non-blank line of `lsblk -o MODEL` output, trimmed, except the header "MODEL": models of all block
// devices, in output order.
std::vector<std::string> models_from_lsblk(std::string_view output);
std::vector<std::string> get_installed_ssd_name();

}  // namespace rigd::telemetry
