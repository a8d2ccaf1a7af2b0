/*
 * Finds the GPU maker by one of two routes, chosen from /proc/version. Under WSL it runs wsl.exe
 * to list the Windows video controllers and searches their names. Otherwise it lists VGA
 * controllers with plain lspci and dumps each one's configuration space with a second lspci call.
 * It then compares the byte-swapped first two bytes with the vendor identifiers. Every lspci call
 * goes through _run_lspci, which keeps each output, failures included, in the instance's map keyed
 * by the argument list.
 */
#include "telemetry/vendor.hpp"

#include <fstream>
#include <iterator>
#include <regex>
#include <utility>

#include "common/child_process.hpp"
#include "common/diagnostics.hpp"
#include "common/utf8.hpp"

namespace rigd::telemetry {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Runs of space make one break and produce no empty tokens: "  de  10 " gives ["de", "10"].
std::vector<std::string> split_on_space(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_space(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !is_space(text[pos])) ++pos;
        if (pos > start) tokens.emplace_back(text.substr(start, pos - start));
    }
    return tokens;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace

VendorInfo::VendorInfo(MachinePaths machine) : machine_(std::move(machine)) {}

// A /proc/version that cannot be opened reads as empty, which is not WSL, so the lspci route is
// taken.
std::string VendorInfo::gpu_nvidia_or_amd() {
    std::ifstream version_file(machine_.proc_version);
    const std::string version((std::istreambuf_iterator<char>(version_file)), std::istreambuf_iterator<char>());
    if (is_wsl_kernel(version)) return answer_under_wsl();
    return answer_from_lspci();
}

std::string VendorInfo::answer_under_wsl() const {
    ProcessOptions options;
    options.argv = wsl_argv(machine_);
    options.output = ProcessOptions::Output::joined;
    const auto [run, ec] = run_and_capture(options);
    // A tool that could not start gives "Unknown" without a diagnostic; one that ran and failed
    // prints its trimmed output first.
    if (ec) return "Unknown";
    const std::string output(strip(to_valid_utf8(run.out)));
    if (run.status != 0) {
        diag::print("Error detecting GPU in WSL: " + output);
        return "Unknown";
    }
    return vendor_from_windows_names(output);
}

std::string VendorInfo::answer_from_lspci() {
    // The first VGA controller whose identifier is one of the two known vendors decides.
    // Controllers with other identifiers, or with no usable dump (convert_input gives nothing),
    // are skipped.
    for (const auto& slot : get_controllers(VGA_PATTERN)) {
        const auto id = convert_input(get_nvidia_amd_device_id(slot, "id"));
        if (id == kNvidiaVendorId) return "NVIDIA";
        if (id == kAmdVendorId) return "AMD";
    }
    return "Unknown";
}

const std::string& VendorInfo::_run_lspci(const std::vector<std::string>& extra_args) {
    if (const auto cached = lspci_cache_.find(extra_args); cached != lspci_cache_.end()) return cached->second;
    ++lspci_runs_;
    ProcessOptions options;
    options.argv = {"lspci"};
    options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
    const auto [run, ec] = run_and_capture(options);
    std::string output;
    if (!ec && run.status == 0) {
        output = to_valid_utf8(run.out);
    } else if (!ec) {
        diag::print("Command '" + joined(options.argv) + "' failed with return code " + std::to_string(run.status));
        diag::print(run.err);
    }
    // Failures are cached as "", so a failing command is neither rerun nor reported twice. The
    // returned reference stays valid because std::map does not move its elements on later inserts.
    return lspci_cache_.emplace(extra_args, std::move(output)).first->second;
}

std::vector<std::string> VendorInfo::get_controllers(std::string_view pattern) {
    return controllers_in(_run_lspci({}), pattern);
}

std::string VendorInfo::get_nvidia_amd_device_id(const std::string& slot, std::string_view what) {
    if (what != "id") return {};
    return device_id_in(_run_lspci({"-v", "-s", slot, "-xxxvvv"}));
}

std::optional<std::string> VendorInfo::convert_input(std::string_view text) {
    const auto tokens = split_on_space(text);
    // Exactly two tokens are required: "de 10" gives "10de", while "de" or "de 10 86" give
    // nothing.
    if (tokens.size() != 2) return std::nullopt;
    return tokens[1] + tokens[0];
}

bool VendorInfo::is_wsl_kernel(std::string_view proc_version) {
    const std::string lower = lower_ascii(proc_version);
    return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

std::string VendorInfo::vendor_from_windows_names(std::string_view names) {
    // The search is case-sensitive and NVIDIA is tested first, so a list naming both makers
    // answers NVIDIA.
    if (names.find("NVIDIA") != std::string_view::npos) return "NVIDIA";
    if (names.find("AMD") != std::string_view::npos) return "AMD";
    return "Unknown";
}

std::vector<std::string> VendorInfo::controllers_in(std::string_view lspci_output, std::string_view pattern) {
    // lspci prints a device in a line of some hundred bytes. A much longer line is no device's, and std::regex
    // matches recursively, one stack frame per character of a run like \S+: some 30 KiB of it overflow the stack.
    constexpr std::size_t kMaxLineBytes = 4096;
    const std::regex line_pattern{std::string(pattern)};
    std::vector<std::string> slots;
    std::size_t start = 0;
    // The <= bound gives the text after the last newline its own pass, so a final line without a
    // newline is still read; after it, start passes the size and the loop stops.
    while (start <= lspci_output.size()) {
        std::size_t end = lspci_output.find('\n', start);
        if (end == std::string_view::npos) end = lspci_output.size();
        if (end - start > kMaxLineBytes) {
            start = end + 1;
            continue;
        }
        const std::string line(lspci_output.substr(start, end - start));
        std::smatch match;
        // match_continuous: the pattern must match where the line begins, as Python's re.match.
        if (std::regex_search(line, match, line_pattern, std::regex_constants::match_continuous)) {
            slots.push_back(match.size() > 1 ? match[1].str() : match[0].str());
        }
        start = end + 1;
    }
    return slots;
}

std::string VendorInfo::device_id_in(std::string_view lspci_dump) {
    static const std::regex device_id{std::string(DEVICE_ID_PATTERN)};
    const std::string dump(lspci_dump);
    std::smatch match;
    // Only the first match counts. Group 1 always holds sixteen tokens, and the first two are
    // kept, so "de 10 86 1e ..." gives "de 10".
    if (!std::regex_search(dump, match, device_id)) return {};
    auto tokens = split_on_space(match[1].str());
    tokens.resize(2);  // the vendor identifier, low byte first
    return joined(tokens);
}

// The first element is the wsl.exe path from the machine paths; the rest asks PowerShell for each
// video controller's Name property.
std::vector<std::string> VendorInfo::wsl_argv(const MachinePaths& machine) {
    return {machine.wsl_exe.string(), "powershell.exe",
            "Get-WmiObject Win32_VideoController | Select-Object -ExpandProperty Name"};
}

}  // namespace rigd::telemetry
