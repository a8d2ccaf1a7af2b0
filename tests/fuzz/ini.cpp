// The INI reader (rigd::IniFile) and the two readers of the service settings built on it: the machine path
// table and the power meter's identifiers.
//
// Input: any bytes, read as a settings file.
//
// Properties: a file that is not accepted, or a value that cannot be read, fails with SettingsError only (any
// other exception ends the run); sections are listed once each and exist; every key a section lists has a
// value, or fails to expand with SettingsError.

#include "common/ini.hpp"

#include <optional>
#include <set>
#include <string>

#include "common/machine_paths.hpp"
#include "fuzz_support.hpp"
#include "telemetry/power_meter.hpp"

namespace {

using rigd::fuzz::check;

void read_section(const rigd::IniFile& ini, const std::string& section) {
    for (const auto& key : ini.keys(section)) {
        try {
            check(ini.get(section, key).has_value(), "a listed key has a value");
            ini.get_int(section, key);
        } catch (const rigd::SettingsError&) {
            // a reference that does not expand, or a value that is not an integer
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<rigd::IniFile> ini;
    try {
        ini = rigd::IniFile::parse(rigd::fuzz::as_text(data, size), "fuzz.ini");
    } catch (const rigd::SettingsError&) {
        return 0;
    }
    const auto sections = ini->sections();
    check(std::set<std::string>(sections.begin(), sections.end()).size() == sections.size(),
          "sections are listed once each");
    for (const auto& section : sections) {
        check(ini->has_section(section), "a listed section exists");
        read_section(*ini, section);
    }
    read_section(*ini, "DEFAULT");
    try {
        rigd::MachinePaths::from_settings(*ini);
    } catch (const rigd::SettingsError&) {
    }
    try {
        rigd::telemetry::PowerMeterSettings::from_settings(*ini);
    } catch (const rigd::SettingsError&) {
    }
    return 0;
}
