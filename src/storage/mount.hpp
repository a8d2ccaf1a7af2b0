#pragma once
// Mounting and unmounting the scratch volume. On Linux one drive is formatted (ext4) and mounted alone, a
// second one joins it into a two-drive RAID 0 array, and unmounting takes down the drive or the array; under
// WSL a drive the Windows side attached is only bound to the scratch mount point. Every change runs as an
// administrator command (admin_command.hpp). Formatting erases the drives.
//
// Each operation takes the list afresh and uses a device name only when it equals the "device" of one of its
// entries, so a name the list does not show (a system drive, an option-like "-rf") is refused before any
// command runs. The steps run in order; the first failing one that matters ends the operation and the steps
// before it stay done. Failures are StorageFailures carrying one "500: " layer (failure.hpp).
//
// BLOCKS for as long as the commands run (formatting takes seconds): call on the worker pool, and never two at
// once (the routes queue them). No state of its own.

#include <string>
#include <string_view>

#include "common/machine_paths.hpp"

namespace rigd::storage {

// The answer text of a successful mount.
std::string mount_ssd(const MachinePaths& machine, const std::string& device_name, const std::string& password);

// The answer text of a successful unmount.
std::string unmount_one_ssd(const MachinePaths& machine, const std::string& device_name, const std::string& password);

// The name under /mnt/wsl of a Windows device id: the part from its first "PH" on (\\.\PHYSICALDRIVE2 gives
// PHYSICALDRIVE2), or the whole id without one.
std::string wsl_drive_name(std::string_view device_id);

}  // namespace rigd::storage
