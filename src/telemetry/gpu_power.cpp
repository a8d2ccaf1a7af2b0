#include "telemetry/gpu_power.hpp"

#include <charconv>
#include <map>
#include <string>

#include "telemetry/gpu.hpp"

namespace rigd::telemetry {

namespace {

std::optional<double> number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <class LineFn>
void each_line(std::string_view text, LineFn on_line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        on_line(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<double> parse_nvidia_power(std::string_view output) {
    std::optional<double> total;
    each_line(output, [&total](std::string_view line) {
        if (const auto watts = number(line)) total = total.value_or(0) + *watts;
    });
    return total;
}

std::optional<double> parse_rocm_power(std::string_view output) {
    // One value per GPU index: a tool that prints both the average and the current figure counts once.
    std::map<std::string, double> per_gpu;
    each_line(output, [&per_gpu](std::string_view line) {
        const std::size_t label = line.find("Power (W):");
        if (line.rfind("GPU[", 0) != 0 || label == std::string_view::npos) return;
        const std::string gpu(line.substr(0, line.find(']') + 1));
        if (const auto watts = number(line.substr(label + 10))) per_gpu.emplace(gpu, *watts);
    });
    if (per_gpu.empty()) return std::nullopt;
    double total = 0;
    for (const auto& [gpu, watts] : per_gpu) total += watts;
    return total;
}

std::optional<double> gpu_power_watts(const MachinePaths& machine) {
    std::optional<double> total;
    if (const auto nvidia = run_gpu_tool({"nvidia-smi", "--query-gpu=power.draw", "--format=csv,noheader,nounits"})) {
        if (const auto watts = parse_nvidia_power(*nvidia)) total = total.value_or(0) + *watts;
    }
    if (const auto amd = run_gpu_tool({machine.rocm_smi.string(), "--showpower"})) {
        if (const auto watts = parse_rocm_power(*amd)) total = total.value_or(0) + *watts;
    }
    return total;
}

}  // namespace rigd::telemetry
