#pragma once
// The NVMe drives the service may turn into the scratch volume, read afresh from the machine at every call
// (lsblk on Linux, the Windows side's table of disk drives under WSL).
//
// A drive that holds a mounted file system other than the scratch volume (on itself, on a partition, or on an
// array or volume built over it; swap counts too) is kept out of the list, and so out of the counts and of
// every request: the service never offers, wipes or formats the drive the running system lives on. A drive
// whose mount points cannot be read is kept out as well, as it cannot be shown to be free.
//
// Each call BLOCKS while the tools run: call it on the worker pool, never on the event loop. No state; safe
// from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine_paths.hpp"
#include "storage/records.hpp"

namespace rigd::storage {

// Whether the kernel version text (MachinePaths::proc_version) names WSL.
bool is_wsl(const MachinePaths& machine);

// --- Linux ---

// Entries of `lsblk -d -o NAME,MODEL,SIZE,TYPE` output, mount status left empty: the lines containing "nvme"
// that have at least four words (device, model words, size, type); a drive reporting no model is skipped.
std::vector<SSDEntry> ssds_from_lsblk(std::string_view output);

// The mount points of `lsblk -n -o MOUNTPOINT` output: its non-blank lines, trimmed.
std::vector<std::string> mount_points_from_lsblk(std::string_view output);

// Whether a mount point is the scratch mount point or lies below it.
bool is_scratch_mount_point(std::string_view mount_point, const std::filesystem::path& scratch);

// The mount points of a drive and of everything on it (`lsblk -n -o MOUNTPOINT <dev_root>/<device>`);
// nothing when lsblk fails.
std::optional<std::vector<std::string>> drive_mount_points(const MachinePaths& machine, const std::string& device);

// --- WSL ---

// Entries of the PowerShell table (columns DeviceID, Caption, Size): the lines after the titles and their
// underline; "model" the words between the id and the size, "type" "NVMe", mount status left empty. A line
// whose last word is no byte count (a card reader without a medium) is skipped.
std::vector<SSDEntry> ssds_from_powershell(std::string_view output);

// A byte count as units of 10^9 bytes rounded to 2 decimals, as Python prints the float, followed by "GB":
// "1000204886016" gives "1000.2GB". Nothing when the text is not a decimal count.
std::optional<std::string> size_in_gb_text(std::string_view bytes);

// --- Both ---

// "mounted" or "unmounted". Linux: whether the drive or anything on it is mounted (a failing lsblk gives
// "unmounted"). WSL: whether the device id is \\.\ followed by the name of an entry of the WSL mount root
// and the offload folder exists.
std::string is_mounted(const MachinePaths& machine, const std::string& device);

// The list, in the listing tool's order. StorageFailure when the listing tool cannot run or fails.
std::vector<SSDEntry> show_ssds(const MachinePaths& machine);

std::size_t count_mounted_ssds(const std::vector<SSDEntry>& list);
// The "device" of each mounted entry, in list order.
std::vector<std::string> return_mounted_ssds_name(const std::vector<SSDEntry>& list);

// The offload folder on the scratch volume, and the array device.
std::filesystem::path offload_dir(const MachinePaths& machine);
std::filesystem::path array_device(const MachinePaths& machine);

}  // namespace rigd::storage
