/*
 * Carries out the mount and unmount requests for the scratch volume. Each public entry checks the
 * password and picks the WSL or the Linux path from the kernel version. It then takes a fresh
 * drive list from ssd_list, refuses names the list does not show, and runs a fixed sequence of
 * sudo commands through admin_command. On Linux the number of mounted drives in that list chooses
 * the path: none formats the named drive alone, and one joins it with the named drive into a RAID
 * 0 array. one_layer gives every failure exactly one "500: " prefix.
 */
#include "storage/mount.hpp"

#include <algorithm>
#include <boost/json/string.hpp>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"
#include "json/json_text.hpp"
#include "storage/admin_command.hpp"
#include "storage/failure.hpp"
#include "storage/records.hpp"
#include "storage/ssd_list.hpp"

namespace rigd::storage {
namespace fs = std::filesystem;

namespace {

// A 150-byte name shows as its first 100 bytes, quoted, followed by "..."; a name of 100 bytes or
// fewer shows whole, with nothing after it.
constexpr std::size_t kShownNameBytes = 100;

std::string device_path(const MachinePaths& machine, const std::string& name) {
    // For nvme1n1 this gives dev_root/nvme1n1; only names that have passed require_listed reach a
    // command through it.
    return (machine.dev_root / name).string();
}

// The name as sent, quoted and JSON-escaped, so control characters or a huge body cannot shape the answer.
std::string shown_name(const std::string& name) {
    const bool cut = name.size() > kShownNameBytes;
    // The cut is made by bytes before to_valid_utf8 sees the text; json::dump then adds the quotes
    // and the escapes.
    const std::string part = to_valid_utf8(std::string_view(name).substr(0, kShownNameBytes));
    return json::dump(boost::json::string(part)) + (cut ? "..." : "");
}

// Only a name the fresh list shows is ever used in a command.
const SSDEntry& require_listed(const std::vector<SSDEntry>& list, const std::string& device_name) {
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const SSDEntry& entry) { return entry.device == device_name; });
    if (found == list.end()) {
        throw StorageFailure("Unknown device: " + shown_name(device_name) +
                             " is not one of the NVMe drives the service may use (see GET /ssds)");
    }
    return *found;
}

void make_scratch_folder(const MachinePaths& machine, const std::string& password) {
    const std::string scratch = machine.scratch_mount.string();
    // mkdir -p succeeds when the folder already exists, and chmod 777 lets processes that are not
    // root write into it.
    run_command({"mkdir", "-p", scratch}, password);
    run_command({"chmod", "-R", "777", scratch}, password);
}

void make_offload_folder(const MachinePaths& machine, const std::string& password) {
    const std::string offload = offload_dir(machine).string();
    run_command({"mkdir", "-p", offload}, password);
    run_command({"chmod", "-R", "777", offload}, password);
}

// The entries of a folder that `keep` accepts, sorted so that runs repeat; none when it cannot be read.
template <class Keep>
std::vector<std::string> sorted_entries(const fs::path& folder, Keep keep) {
    std::vector<std::string> paths;
    std::error_code ec;
    // Iteration stops at the first error and keeps what was gathered; a folder that cannot be read
    // gives an empty list, so no command runs for it.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (keep(*it)) paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The names a left-over array goes by in the md folder (/dev/md/Utility_Mount_SSDs).
std::vector<std::string> md_folder_entries(const MachinePaths& machine) {
    return sorted_entries(machine.md_dir, [](const fs::directory_entry&) { return true; });
}

// The devices beside the md folder whose names begin with its name (/dev/md0, /dev/md127); the folder itself
// is no array.
std::vector<std::string> md_devices(const MachinePaths& machine) {
    // For an md_dir of /dev/md the prefix is md, so /dev/md0 and /dev/md127 are kept, and the
    // is_directory test drops the folder /dev/md itself.
    const std::string prefix = machine.md_dir.filename().string();
    return sorted_entries(machine.md_dir.parent_path(), [&prefix](const fs::directory_entry& entry) {
        std::error_code ec;
        return entry.path().filename().string().rfind(prefix, 0) == 0 && !entry.is_directory(ec);
    });
}

void stop_arrays(const std::vector<std::string>& paths, const std::string& password) {
    // Each stop may fail because the path is no running array; the next path is still tried.
    for (const auto& path : paths) run_command_failure_ignored({"mdadm", "--stop", path}, password);
}

void unmount_single_drive(const MachinePaths& machine, const std::string& device, const std::string& password) {
    run_command({"umount", device_path(machine, device)}, password);
    std::error_code ec;
    // Once the drive is gone, the scratch mount point is removed; make_scratch_folder creates it
    // again before any later mount.
    if (fs::exists(machine.scratch_mount, ec)) run_command({"rm", "-rf", machine.scratch_mount.string()}, password);
}

std::string mount_linux(const MachinePaths& machine, const std::string& device_name, const std::string& password) {
    const std::vector<SSDEntry> list = show_ssds(machine);
    const SSDEntry& requested = require_listed(list, device_name);
    // The count comes from the same list the name was checked against, so the checks and the
    // chosen path all rest on one snapshot.
    const std::size_t mounted = count_mounted_ssds(list);
    const std::string scratch = machine.scratch_mount.string();
    // Two mounted entries already fill the two-drive array, so a third drive is refused before any
    // command runs.
    if (mounted >= 2) throw StorageFailure("More than 2 SSDs are already mounted.");
    // Taking the mounted drive into an array with itself would wipe it and then fail.
    if (requested.mount_status == "mounted") {
        throw StorageFailure("Device " + device_path(machine, device_name) + " is already mounted at " + scratch);
    }

    // Both kinds of left-over array are stopped before anything is formatted, so no earlier array
    // still holds a drive that mkfs or mdadm is about to use; failures here are ignored.
    stop_arrays(md_folder_entries(machine), password);
    stop_arrays(md_devices(machine), password);

    if (mounted == 0) {
        const std::string device = device_path(machine, device_name);
        make_scratch_folder(machine, password);
        // This umount fails on a drive that is not mounted, so its failure does not end the
        // operation.
        run_command_failure_ignored({"umount", device}, password);
        run_command({"mkfs", "-t", "ext4", device}, password);
        run_command({"mount", device, scratch}, password);
        run_command({"chmod", "-R", "777", scratch}, password);
        make_offload_folder(machine, password);
        return "Device " + device + " mounted successfully at " + scratch;
    }

    // mounted is 1 here, so front() is the drive already on the scratch mount; it is unmounted and
    // becomes the array's first member, and wipefs and mkfs erase its data.
    const std::string first_name = return_mounted_ssds_name(list).front();
    unmount_single_drive(machine, first_name, password);
    const std::string first = device_path(machine, first_name);
    const std::string second = device_path(machine, device_name);
    const std::string array = array_device(machine).string();
    make_scratch_folder(machine, password);
    // mdadm is installed on every array mount; if apt fails, the operation ends with the first
    // drive already unmounted.
    run_command({"apt", "install", "-y", "mdadm"}, password);
    run_command({"wipefs", "-a", first}, password);
    run_command({"wipefs", "-a", second}, password);
    // --force lets mdadm go on without asking, and the array takes the fixed name from
    // array_device.
    run_command({"mdadm", "--create", array, "--level=0", "--raid-devices=2", first, second, "--force"}, password);
    run_command_failure_ignored({"umount", array}, password);
    run_command({"mkfs", "-t", "ext4", array}, password);
    run_command({"mount", array, scratch}, password);
    run_command({"chmod", "-R", "777", scratch}, password);
    make_offload_folder(machine, password);
    return "RAID device /dev/md/:0 mounted successfully at " + scratch;
}

std::string unmount_linux(const MachinePaths& machine, const std::string& device_name, const std::string& password) {
    const std::vector<SSDEntry> list = show_ssds(machine);
    require_listed(list, device_name);
    // Exactly one mounted entry means a single drive; any other count takes the array path.
    if (count_mounted_ssds(list) == 1) {
        unmount_single_drive(machine, device_name, password);
        return "Device " + device_path(machine, device_name) + " unmounted and cleaned up successfully.";
    }
    // Both members of an array count as mounted: whichever was named, the array goes.
    const std::string array = array_device(machine).string();
    run_command({"umount", array}, password);
    // The array is stopped by its name in md_dir, then every md device beside that folder; only
    // this first stop has to succeed.
    run_command({"mdadm", "--stop", array}, password);
    stop_arrays(md_devices(machine), password);
    run_command({"rm", "-rf", machine.scratch_mount.string()}, password);
    return "Device " + array + " unmounted and cleaned up successfully.";
}

// A name that would leave the WSL mount root is no drive's; the exact-match rule already keeps such names
// out, this keeps the path join honest on its own.
std::string wsl_path_name(const std::string& device_id) {
    const std::string name = wsl_drive_name(device_id);
    // Refuses a name that would leave wsl_mount_root or add levels under it: an empty name, ".",
    // "..", or one that holds a slash.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw StorageFailure("Device " + shown_name(device_id) + " has no name under the WSL mount folder");
    }
    return name;
}

std::string mount_wsl(const MachinePaths& machine, const std::string& device_name, const std::string& password) {
    require_listed(show_ssds(machine), device_name);
    const std::string name = wsl_path_name(device_name);
    const std::string scratch = machine.scratch_mount.string();
    std::error_code ec;
    // The presence of offload_dir is taken to mean the scratch mount point is in use, so it is
    // unmounted first; if that umount fails, the operation ends.
    if (fs::exists(offload_dir(machine), ec)) run_command({"umount", scratch}, password);
    make_scratch_folder(machine, password);
    // \\.\PHYSICALDRIVE2 gives PHYSICALDRIVE2, so wsl_mount_root/PHYSICALDRIVE2 is bound onto the
    // scratch mount point; nothing is formatted.
    run_command({"mount", "--bind", (machine.wsl_mount_root / name).string(), scratch}, password);
    return "Device " + device_path(machine, name) + " mounted successfully at " + scratch;
}

std::string unmount_wsl(const MachinePaths& machine, const std::string& device_name, const std::string& password) {
    require_listed(show_ssds(machine), device_name);
    const std::string name = wsl_path_name(device_name);
    // The scratch point is unmounted whatever it holds; the checked name only shapes the answer
    // text.
    run_command({"umount", machine.scratch_mount.string()}, password);
    return "Device " + device_path(machine, name) + " umounted and cleaned up successfully.";
}

template <class Operation>
std::string one_layer(Operation operation) {
    try {
        return operation();
    } catch (const std::exception& failure) {
        // Any std::exception, a command's StorageFailure included, becomes one StorageFailure
        // whose text gains a single "500: "; the original type is not kept.
        throw StorageFailure(layered(failure.what()));
    }
}

}  // namespace

std::string wsl_drive_name(std::string_view device_id) {
    const std::size_t at = device_id.find("PH");
    // find returns the first PH, and an id without one, such as "disk7", comes back unchanged.
    return std::string(at == std::string_view::npos ? device_id : device_id.substr(at));
}

std::string mount_ssd(const MachinePaths& machine, const std::string& device_name, const std::string& password) {
    return one_layer([&] {
        // The password is checked inside one_layer, so a refusal carries the same layer as any
        // other failure, and it is checked before the list is read.
        check_password(password);
        // is_wsl reads the kernel version on each call, so every request decides its platform
        // again.
        return is_wsl(machine) ? mount_wsl(machine, device_name, password)
                               : mount_linux(machine, device_name, password);
    });
}

std::string unmount_one_ssd(const MachinePaths& machine, const std::string& device_name, const std::string& password) {
    return one_layer([&] {
        check_password(password);
        return is_wsl(machine) ? unmount_wsl(machine, device_name, password)
                               : unmount_linux(machine, device_name, password);
    });
}

}  // namespace rigd::storage
