/*
 * Builds a MachinePaths from the [machine] section of the service settings. A single table maps
 * each accepted key to a pointer-to-member, so from_settings and keys() share one list of names.
 * Members whose key is absent keep the default initialiser from the struct.
 */
#include "common/machine_paths.hpp"

#include <utility>

#include "common/ini.hpp"

namespace rigd {
namespace {

constexpr std::string_view kSection = "machine";

using Member = std::filesystem::path MachinePaths::*;

// The table is a function-local static, built once on first call and then shared by every caller.
const std::vector<std::pair<std::string_view, Member>>& table() {
    static const std::vector<std::pair<std::string_view, Member>> entries = {
        {"tmp_root", &MachinePaths::tmp_root},
        {"proc_root", &MachinePaths::proc_root},
        {"sys_root", &MachinePaths::sys_root},
        {"dev_root", &MachinePaths::dev_root},
        {"proc_version", &MachinePaths::proc_version},
        {"os_release", &MachinePaths::os_release},
        {"conda_root", &MachinePaths::conda_root},
        {"cuda_prefix", &MachinePaths::cuda_prefix},
        {"rocm_prefix", &MachinePaths::rocm_prefix},
        {"rocm_smi", &MachinePaths::rocm_smi},
        {"wsl_exe", &MachinePaths::wsl_exe},
        {"wsl_mount_root", &MachinePaths::wsl_mount_root},
        {"md_dir", &MachinePaths::md_dir},
        {"scratch_mount", &MachinePaths::scratch_mount},
        {"web_ui_dir", &MachinePaths::web_ui_dir},
        {"python_include_dir", &MachinePaths::python_include_dir},
    };
    return entries;
}

}  // namespace

MachinePaths MachinePaths::from_settings(const IniFile& service_settings) {
    MachinePaths paths;
    // keys() also yields [DEFAULT] keys that [machine] does not override, so each of those must be
    // a known machine path too. A settings file without a [machine] section yields no keys and
    // leaves every default in place.
    for (const auto& key : service_settings.keys(kSection)) {
        Member member = nullptr;
        for (const auto& [name, m] : table()) {
            if (name == key) member = m;
        }
        if (member == nullptr) {
            throw SettingsError("Unknown machine path '" + key + "' in section [machine] of " +
                                service_settings.origin());
        }
        // The key came from keys(), so get finds it and the dereference holds. Interpolation still
        // runs here and may throw SettingsError for a bad %(key)s reference.
        paths.*member = *service_settings.get(kSection, key);
    }
    return paths;
}

std::vector<std::string_view> MachinePaths::keys() {
    std::vector<std::string_view> names;
    for (const auto& [name, member] : table()) names.push_back(name);
    return names;
}

}  // namespace rigd
