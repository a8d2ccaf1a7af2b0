/*
 * Adds up GPU power draw as nvidia-smi and rocm-smi report it. Each parser sums the numeric
 * figures of one tool's output and gives nothing when there are none. gpu_power_watts runs both
 * tools through run_gpu_tool and adds whichever sums exist, so the result is nothing only when
 * neither tool answered with a number.
 */
#include "telemetry/gpu_power.hpp"

#include <charconv>
#include <map>
#include <string>

#include "common/text.hpp"
#include "telemetry/gpu.hpp"

namespace rigd::telemetry {

namespace {

std::optional<double> number(std::string_view text) {
    // The whole trimmed line must be a number: "250.5" reads, while "[N/A]" or "250.5 W" gives
    // nothing. from_chars also refuses a leading '+'.
    const std::string value = trimmed(text);
    double number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return number;
}

}  // namespace

std::optional<double> parse_nvidia_power(std::string_view output) {
    std::optional<double> total;
    for (const std::string& line : lines(output)) {
        // `total` starts empty, so output without any numeric line stays nothing instead of 0.
        // Lines of 120.5 and 80 give 200.5.
        if (const auto watts = number(line)) total = total.value_or(0) + *watts;
    }
    return total;
}

std::optional<double> parse_rocm_power(std::string_view output) {
    // One value per GPU index: a tool that prints both the average and the current figure counts once.
    std::map<std::string, double> per_gpu;
    for (const std::string& line : lines(output)) {
        const std::size_t label = line.find("Power (W):");
        if (line.rfind("GPU[", 0) != 0 || label == std::string::npos) continue;
        // The key is the line up to and including its first ']', such as "GPU[0]". emplace keeps
        // the first figure for each key, so a second figure for the same GPU is ignored.
        const std::string gpu = line.substr(0, line.find(']') + 1);
        // Adding 10 skips the 10 characters of "Power (W):", which leaves the figure for number()
        // to trim and read.
        if (const auto watts = number(std::string_view(line).substr(label + 10))) per_gpu.emplace(gpu, *watts);
    }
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
