/*
 * Builds the list of NVMe drives the scratch volume may use and answers questions about their
 * mount state. On Linux it parses lsblk's table, asks lsblk for each drive's mount points, and
 * keeps a drive only when it is unmounted or mounted solely at or below the scratch mount. Under
 * WSL it parses a PowerShell disk query and judges mounts from offload_dir and the folders under
 * wsl_mount_root. The parsers take plain text, apart from the tools that produce it. A listing
 * tool that fails throws StorageFailure, while a failing per-drive query only drops that drive.
 */
#include "storage/ssd_list.hpp"

#include <charconv>
#include <system_error>

#include "common/child_process.hpp"
#include "common/text_file.hpp"
#include "common/utf8.hpp"
#include "json/json_text.hpp"
#include "storage/failure.hpp"
#include "common/text.hpp"
#include "telemetry/host.hpp"
#include "telemetry/rounding.hpp"

namespace rigd::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMounted = "mounted";
constexpr std::string_view kUnmounted = "unmounted";
constexpr std::string_view kWindowsDiskQuery =
    "Get-CimInstance -query 'SELECT * from Win32_DiskDrive' | Select-Object DeviceID, Caption, Size";

// Joins words[from..to) with single spaces: {"a","b","c","d"} from 1 to 3 gives "b c", and from ==
// to gives an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += (i == from ? "" : " ") + words[i];
    return text;
}

// A listing tool's standard output; StorageFailure naming the tool when it cannot run or fails.
std::string listing_output(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    const auto [run, ec] = run_and_capture(options);
    if (ec) throw StorageFailure("Cannot list the drives: cannot start " + argv.front() + ": " + ec.message());
    if (run.status != 0) {
        const std::string err = trimmed(to_valid_utf8(run.err));
        // The exit status is always named; the error output is added only when it still has text
        // after trimming.
        throw StorageFailure("Cannot list the drives: " + argv.front() + " exited with status " +
                             std::to_string(run.status) + (err.empty() ? "" : ": " + err));
    }
    return to_valid_utf8(run.out);
}

bool is_mounted_wsl(const MachinePaths& machine, const std::string& device) {
    std::error_code ec;
    // Without offload_dir nothing counts as mounted, whatever folders wsl_mount_root holds.
    if (!fs::exists(offload_dir(machine), ec)) return false;
    fs::directory_iterator entries(machine.wsl_mount_root, ec);
    if (ec) return false;
    for (const auto& entry : entries) {
        // A folder named PHYSICALDRIVE2 matches the id \\.\PHYSICALDRIVE2, since the C++ literal
        // stands for backslash, backslash, dot, backslash.
        if (device == "\\\\.\\" + entry.path().filename().string()) return true;
    }
    return false;
}

std::vector<SSDEntry> linux_list(const MachinePaths& machine) {
    std::vector<SSDEntry> list;
    for (SSDEntry& entry : ssds_from_lsblk(listing_output({"lsblk", "-d", "-o", "NAME,MODEL,SIZE,TYPE"}))) {
        const auto points = drive_mount_points(machine, entry.device);
        // A drive whose mount points cannot be read is left out instead of being shown with a
        // guessed status.
        if (!points) continue;
        bool foreign = false;
        // A single mount point outside the scratch mount, such as /, drops the drive from the
        // list.
        for (const auto& point : *points) foreign = foreign || !is_scratch_mount_point(point, machine.scratch_mount);
        if (foreign) continue;
        entry.mount_status = points->empty() ? kUnmounted : kMounted;
        list.push_back(std::move(entry));
    }
    return list;
}

std::vector<SSDEntry> wsl_list(const MachinePaths& machine) {
    std::vector<SSDEntry> list =
        ssds_from_powershell(listing_output({"powershell.exe", "-Command", std::string(kWindowsDiskQuery)}));
    for (SSDEntry& entry : list) entry.mount_status = is_mounted_wsl(machine, entry.device) ? kMounted : kUnmounted;
    return list;
}

}  // namespace

bool is_wsl(const MachinePaths& machine) {
    return telemetry::kernel_version_is_wsl(read_text_file(machine.proc_version).value_or(""));
}

std::vector<SSDEntry> ssds_from_lsblk(std::string_view output) {
    std::vector<SSDEntry> list;
    for (const auto& line : lines(output)) {
        // The header row holds no lowercase "nvme" and is skipped; a kept line needs a name, at
        // least one model word, a size and a type.
        if (line.find("nvme") == std::string::npos) continue;
        const std::vector<std::string> tokens = words(line);
        if (tokens.size() < 4) continue;
        const std::size_t n = tokens.size();
        // The last two tokens are the size and the type, and everything between them is the model:
        // "nvme1n1 Fast Disk X 3.6T disk" gives the model "Fast Disk X".
        list.push_back({tokens[0], joined(tokens, 1, n - 2), tokens[n - 2], tokens[n - 1], ""});
    }
    return list;
}

std::vector<std::string> mount_points_from_lsblk(std::string_view output) {
    std::vector<std::string> points;
    for (const auto& line : lines(output)) {
        std::string point = trimmed(line);
        if (!point.empty()) points.push_back(std::move(point));
    }
    return points;
}

bool is_scratch_mount_point(std::string_view mount_point, const fs::path& scratch) {
    const fs::path point = fs::path(mount_point).lexically_normal();
    const fs::path base = scratch.lexically_normal();
    if (point.empty() || base.empty()) return false;
    // Component by component, so /media/user/nvme01 is not taken for a folder below /media/user/nvme0.
    auto p = point.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // With a scratch path of /mnt/scratch/ the path ends in an empty component, which is
        // passed over so that /mnt/scratch still matches.
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of the scratch path
        if (p == point.end() || *p != *b) return false;
    }
    // Every component of the scratch path has matched, so the point is the scratch mount itself or
    // a folder below it, such as /mnt/scratch/sub.
    return true;
}

std::optional<std::vector<std::string>> drive_mount_points(const MachinePaths& machine, const std::string& device) {
    ProcessOptions options;
    options.argv = {"lsblk", "-n", "-o", "MOUNTPOINT", (machine.dev_root / device).string()};
    const auto [run, ec] = run_and_capture(options);
    // nullopt marks a failed query, which is distinct from an empty list, meaning not mounted.
    if (ec || run.status != 0) return std::nullopt;
    return mount_points_from_lsblk(to_valid_utf8(run.out));
}

std::vector<SSDEntry> ssds_from_powershell(std::string_view output) {
    std::vector<SSDEntry> list;
    const std::vector<std::string> rows = lines(trimmed(output));
    // The table output starts with a header row and a row of dashes, so data begins at rows[2];
    // each row needs an id first and a size last, with the caption between them.
    for (std::size_t i = 2; i < rows.size(); ++i) {
        const std::vector<std::string> tokens = words(rows[i]);
        if (tokens.size() < 2) continue;
        const auto size = size_in_gb_text(tokens.back());
        if (!size) continue;
        list.push_back({tokens.front(), joined(tokens, 1, tokens.size() - 1), *size, "NVMe", ""});
    }
    return list;
}

std::optional<std::string> size_in_gb_text(std::string_view bytes) {
    // Only plain digits pass; when the size column is empty, tokens.back() is a caption word and
    // the row is dropped.
    if (bytes.empty() || bytes.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    double count = 0;
    const auto parsed = std::from_chars(bytes.data(), bytes.data() + bytes.size(), count);
    if (parsed.ec != std::errc{}) return std::nullopt;
    // 1000204886016 bytes gives 1000.204886016, which is rounded to 1000.2 and printed the way
    // Python prints a float: "1000.2GB".
    return json::python_float_repr(telemetry::round_decimals(count / 1e9, 2)) + "GB";
}

std::string is_mounted(const MachinePaths& machine, const std::string& device) {
    if (is_wsl(machine)) return std::string(is_mounted_wsl(machine, device) ? kMounted : kUnmounted);
    const auto points = drive_mount_points(machine, device);
    // A failed lsblk query counts as unmounted here, whereas linux_list drops such a drive.
    return std::string(points && !points->empty() ? kMounted : kUnmounted);
}

std::vector<SSDEntry> show_ssds(const MachinePaths& machine) {
    return is_wsl(machine) ? wsl_list(machine) : linux_list(machine);
}

std::size_t count_mounted_ssds(const std::vector<SSDEntry>& list) {
    std::size_t count = 0;
    for (const auto& entry : list) count += entry.mount_status == kMounted ? 1 : 0;
    return count;
}

std::vector<std::string> return_mounted_ssds_name(const std::vector<SSDEntry>& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) {
        if (entry.mount_status == kMounted) names.push_back(entry.device);
    }
    return names;
}

// This folder is made inside the scratch mount after each mount, and the WSL checks treat its
// presence as a sign that the scratch mount is in use.
fs::path offload_dir(const MachinePaths& machine) { return machine.scratch_mount / "zero_stage_3"; }

fs::path array_device(const MachinePaths& machine) { return machine.md_dir / "Utility_Mount_SSDs"; }

}  // namespace rigd::storage
