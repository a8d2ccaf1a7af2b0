#pragma once
// Which maker's GPUs the machine has: "NVIDIA", "AMD" or "Unknown". Read from the PCI
// configuration space of the VGA controllers through `lspci`, or under WSL from the Windows side's list of
// video controllers through wsl.exe.
//
// A VendorInfo keeps a cache of lspci outputs keyed by the exact argument list, so one instance runs each
// distinct lspci command at most once; create a fresh instance for each question (the cache lives as long
// as the instance). An instance is not safe to share between threads. gpu_nvidia_or_amd() BLOCKS while the
// tools run: call it on the worker pool, never on the event loop. It never fails: whatever it cannot find
// or run ends in "Unknown".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/machine_paths.hpp"

namespace rigd::telemetry {

class VendorInfo {
public:
    // A line of plain lspci output; group 1 is the slot address such as 01:00.0.
    static constexpr std::string_view VGA_PATTERN = R"(^(\S+) VGA compatible controller:)";
    // The first line of the hexadecimal configuration-space dump; group 1 is its 16 bytes.
    static constexpr std::string_view DEVICE_ID_PATTERN = R"(00:\s(([0-9a-f]{2}\s){16}))";
    static constexpr std::string_view kNvidiaVendorId = "10de";
    static constexpr std::string_view kAmdVendorId = "1002";

    explicit VendorInfo(MachinePaths machine);

    // "NVIDIA", "AMD" or "Unknown".
    std::string gpu_nvidia_or_amd();

    // Runs `lspci <extra_args...>` (cached per argument list). A tool that fails or cannot start gives "" (and
    // the failure's diagnostic line, once).
    const std::string& _run_lspci(const std::vector<std::string>& extra_args);  // NOLINT(readability-identifier-naming)
    // Slot addresses of the lines of plain lspci that match `pattern` at their start, in lspci order.
    std::vector<std::string> get_controllers(std::string_view pattern = VGA_PATTERN);
    // The first two configuration-space bytes of the controller at `slot` (what = "id"), as two hexadecimal
    // tokens joined by a blank ("de 10"); "" when the dump has no offset-00 line.
    std::string get_nvidia_amd_device_id(const std::string& slot, std::string_view what = "id");
    // Byte-swap of exactly two blank-separated tokens into one identifier ("de 10" gives "10de").
    static std::optional<std::string> convert_input(std::string_view text);

    // --- Pure steps, exposed for the tests ---
    // The /proc/version test: "Microsoft" or "WSL" in any letter case.
    static bool is_wsl_kernel(std::string_view proc_version);
    // The answer from the Windows side's controller names (the trimmed output of wsl.exe).
    static std::string vendor_from_windows_names(std::string_view names);
    static std::vector<std::string> controllers_in(std::string_view lspci_output, std::string_view pattern);
    static std::string device_id_in(std::string_view lspci_dump);
    static std::vector<std::string> wsl_argv(const MachinePaths& machine);

    // How many lspci commands this instance ran (for the tests of the cache).
    std::size_t lspci_runs() const { return lspci_runs_; }

private:
    std::string answer_under_wsl() const;
    std::string answer_from_lspci();

    MachinePaths machine_;
    std::map<std::vector<std::string>, std::string> lspci_cache_;
    std::size_t lspci_runs_ = 0;
};

}  // namespace rigd::telemetry
