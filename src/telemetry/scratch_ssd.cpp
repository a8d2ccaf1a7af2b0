/*
 * Builds the scratch SSD records from three sources. `lsblk` names the devices whose line shows
 * the scratch mount, `df -h` maps each device to its mount point, and statvfs plus the kernel's
 * disk counters give each one's usage and I/O. get_ssd_list is the one path through these;
 * get_ssd_loading_state and get_ssd_num take its first record or its count, so every call runs the
 * tools again.
 */
#include "telemetry/scratch_ssd.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "telemetry/rounding.hpp"
#include "telemetry/host_tools.hpp"

namespace rigd::telemetry {
namespace {

constexpr double kGiB = 1073741824.0;

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(std::move(word));
    return words;
}

std::string trimmed(const std::string& text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

// The test is a plain substring search on the whole line, so the mount point may sit in any
// column. The tree mark is removed only from the start of the first word, so "└─md0 raid0
// /scratch" gives "md0".
std::vector<std::string> scratch_devices_from_lsblk(std::string_view output, const std::string& mount_point) {
    constexpr std::string_view kTreeMark = "└─";
    std::vector<std::string> devices;
    std::istringstream lines{std::string(output)};
    for (std::string line; std::getline(lines, line);) {
        if (line.find(mount_point) == std::string::npos) continue;
        const auto words = words_of(line);
        if (words.empty()) continue;
        std::string name = words.front();
        if (std::string_view(name).starts_with(kTreeMark)) name.erase(0, kTreeMark.size());
        devices.push_back(std::move(name));
    }
    return devices;
}

std::optional<std::string> mount_point_from_df(std::string_view output, const std::string& device) {
    const std::string source = "/dev/" + device;
    std::istringstream lines{std::string(output)};
    for (std::string line; std::getline(lines, line);) {
        const auto words = words_of(line);
        // The whole first column: /dev/md0 must not take the line of /dev/md01.
        if (words.size() >= 6 && words[0] == source) return words[5];
    }
    return std::nullopt;
}

// Sizes are in fragment units (f_frsize). For example, f_blocks 1000, f_bfree 300 and f_bavail 250
// with 4096-byte fragments give total 4096000, used 2867200 and available 1024000; the 50 blocks
// kept for root count as neither used nor available.
FileSystemUsage file_system_usage(const std::filesystem::path& mount_point) {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "statvfs " + mount_point.string());
    }
    const std::uint64_t unit = st.f_frsize;
    FileSystemUsage usage;
    usage.total = st.f_blocks * unit;
    usage.used = (st.f_blocks - st.f_bfree) * unit;
    usage.available = st.f_bavail * unit;
    return usage;
}

SsdDTO ssd_record(const std::string& device, const FileSystemUsage& usage, const std::optional<DiskCounters>& io) {
    SsdDTO ssd;
    ssd.name = device;
    ssd.total_gb = round_decimals(static_cast<double>(usage.total) / kGiB, 2);
    ssd.used_gb = round_decimals(static_cast<double>(usage.used) / kGiB, 2);
    // The share is of used plus available, not of total, so reserved blocks don't lower it. The
    // numbers above give 700 / 950 = 73.68, shown as 73.7, and a zero sum gives 0.0 instead of
    // dividing by zero.
    const std::uint64_t usable = usage.used + usage.available;
    ssd.used_percent =
        usable == 0 ? 0.0 : round_decimals(static_cast<double>(usage.used) / static_cast<double>(usable) * 100, 1);
    // The I/O figures are cumulative GiB and are not rounded.
    if (io) {
        ssd.read_bytes_gb = static_cast<double>(io->read_bytes) / kGiB;
        ssd.write_bytes_gb = static_cast<double>(io->write_bytes) / kGiB;
    }
    return ssd;
}

SsdDTO not_found_ssd() {
    SsdDTO ssd;
    ssd.name = "NotFound";
    return ssd;
}

std::vector<SsdDTO> get_ssd_list(const MachinePaths& machine) {
    const auto devices =
        scratch_devices_from_lsblk(checked_tool_output({"lsblk", "-o", "NAME,TYPE,MOUNTPOINT"}), machine.scratch_mount);
    std::vector<SsdDTO> list;
    // The outer optional marks whether df has run, and the inner one holds its output. An empty
    // inner value leaves every device without a mount point, so none is listed.
    std::optional<std::optional<std::string>> df;  // run once, and only when a device is named
    std::optional<std::map<std::string, DiskCounters>> disks;
    for (const auto& device : devices) {
        if (!df) df = tool_output({"df", "-h"});
        const auto mount_point = *df ? mount_point_from_df(**df, device) : std::nullopt;
        if (!mount_point) continue;
        // Diskstats is read only once some device is mounted, and that one read serves every
        // device. A device the kernel does not list keeps its I/O at 0.
        if (!disks) disks = read_disk_counters(machine);
        const auto io = disks->find(device);
        list.push_back(ssd_record(device, file_system_usage(*mount_point),
                                  io == disks->end() ? std::nullopt : std::optional<DiskCounters>(io->second)));
    }
    if (list.empty()) list.push_back(not_found_ssd());
    return list;
}

// front() always has a record, because get_ssd_list never returns an empty list.
SsdDTO get_ssd_loading_state(const MachinePaths& machine) { return get_ssd_list(machine).front(); }

std::size_t get_ssd_num(const MachinePaths& machine) { return get_ssd_list(machine).size(); }

std::vector<std::string> models_from_lsblk(std::string_view output) {
    std::vector<std::string> models;
    std::istringstream lines{std::string(output)};
    for (std::string line; std::getline(lines, line);) {
        std::string model = trimmed(line);
        if (model.empty() || model == "MODEL") continue;
        models.push_back(std::move(model));
    }
    return models;
}

std::vector<std::string> get_installed_ssd_name() {
    return models_from_lsblk(checked_tool_output({"lsblk", "-o", "MODEL"}));
}

}  // namespace rigd::telemetry
