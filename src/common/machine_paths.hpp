#pragma once
// The absolute paths of the machine the service reads, runs or writes, in one table. Defaults are the
// standard locations; section [machine] of the service settings file overrides any of them, so tests point
// them at fixtures and users with non-standard installs at theirs. Nothing else in the code spells these paths.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rigd {

class IniFile;

struct MachinePaths {
    std::filesystem::path tmp_root = "/tmp";                // hand-off folders of the start-up
    std::filesystem::path proc_root = "/proc";
    std::filesystem::path sys_root = "/sys";
    std::filesystem::path dev_root = "/dev";
    std::filesystem::path proc_version = "/proc/version";   // WSL detection
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path conda_root = "/opt/miniconda3";
    std::filesystem::path cuda_prefix = "/usr/local";        // holds cuda-<version>
    std::filesystem::path rocm_prefix = "/opt";              // holds rocm-<version>
    std::filesystem::path rocm_smi = "/opt/rocm-6.4.1/bin/rocm-smi";  // GPU telemetry runs this exact path
    std::filesystem::path wsl_exe = "/mnt/c/WINDOWS/system32/wsl.exe";
    std::filesystem::path wsl_mount_root = "/mnt/wsl";
    std::filesystem::path md_dir = "/dev/md";
    std::filesystem::path scratch_mount = "/media/user/nvme0";
    std::filesystem::path web_ui_dir = "/opt/norvane-halden-utility/resources/app.asar.unpacked/resources/scripts/web";
    std::filesystem::path python_include_dir = "/usr/include/python3.10";

    // Defaults overridden by the [machine] section; an unknown key there is an error, so a typo does not
    // silently leave a test or an install pointing at the real machine.
    static MachinePaths from_settings(const IniFile& service_settings);

    // Names of the table's keys, in declaration order (for diagnostics and tests).
    static std::vector<std::string_view> keys();
};

}  // namespace rigd
