/*
 * Collects hwmon temperatures by walking <sys>/class/hwmon in sorted order. For each hwmonN entry
 * it reads the chip folder and then its device/ subfolder through read_chip_folder. That function
 * turns every temp<N>_input file into a reading, named by the folder's name file and labelled by
 * temp<N>_label. cpu_temperature_from then filters the readings by chip name and keeps the
 * highest. A failed read or parse drops only the reading it affects.
 */
#include "telemetry/sys_sensors.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace rigd::telemetry {
namespace {

namespace fs = std::filesystem;

// A missing or unopenable file gives nothing. The value is stripped of blanks at both ends, so
// "45000\n" becomes "45000".
std::optional<std::string> read_trimmed(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;  // e.g. EIO or ENODATA from a sensor that is switched off
    std::string value = std::move(text).str();
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!value.empty() && blank(value.back())) value.pop_back();
    const auto first = std::find_if_not(value.begin(), value.end(), blank);
    value.erase(value.begin(), first);
    return value;
}

// The whole text must be a number: "45000" gives 45.0 and "45000x" gives nothing.
std::optional<double> parse_millidegrees(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value / 1000.0;
}

// "temp<digits>_input"
bool is_temperature_input(std::string_view file) {
    constexpr std::string_view kPrefix = "temp", kSuffix = "_input";
    // The size test needs at least one character between prefix and suffix, so "temp_input" is
    // rejected and "temp1_input" passes; "temp1_max" fails the suffix test.
    if (file.size() <= kPrefix.size() + kSuffix.size() || !file.starts_with(kPrefix) || !file.ends_with(kSuffix)) {
        return false;
    }
    const std::string_view digits = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A listing error ends the listing quietly, so a missing folder gives no entries. Sorting by path
// text makes the order stable, with hwmon10 before hwmon2.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

void read_chip_folder(const fs::path& folder, std::vector<TemperatureReading>& readings) {
    for (const fs::path& input : sorted_entries(folder)) {
        const std::string file = input.filename().string();
        if (!is_temperature_input(file)) continue;
        const auto value = read_trimmed(input);
        // The name is read again for each input, and a chip with no readable name adds no
        // readings.
        const auto name = read_trimmed(folder / "name");
        if (!value || !name) continue;
        const auto current = parse_millidegrees(*value);
        if (!current) continue;
        const std::string base = file.substr(0, file.size() - std::string_view("_input").size());
        readings.push_back(TemperatureReading{*name, read_trimmed(folder / (base + "_label")).value_or(""), *current});
    }
}

}  // namespace

std::vector<TemperatureReading> read_temperature_sensors(const MachinePaths& machine) {
    std::vector<TemperatureReading> readings;
    for (const fs::path& chip : sorted_entries(machine.sys_root / "class" / "hwmon")) {
        if (!chip.filename().string().starts_with("hwmon")) continue;
        read_chip_folder(chip, readings);
        read_chip_folder(chip / "device", readings);
    }
    return readings;
}

// For example, "NVMe" lower-cases to "nvme" and matches, while "k10temp" and "coretemp" match no
// prefix.
bool is_non_cpu_chip(const std::string& chip) {
    static constexpr std::array<std::string_view, 7> kPrefixes = {"eno",   "enp",    "eth",   "nvme",
                                                                  "wlan",  "acpitz", "amdgpu"};
    std::string lower = chip;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                       [&](std::string_view prefix) { return std::string_view(lower).starts_with(prefix); });
}

std::optional<double> cpu_temperature_from(const std::vector<TemperatureReading>& readings) {
    std::optional<double> highest;
    for (const auto& reading : readings) {
        if (is_non_cpu_chip(reading.chip)) continue;
        if (!highest || reading.current > *highest) highest = reading.current;
    }
    return highest;
}

}  // namespace rigd::telemetry
