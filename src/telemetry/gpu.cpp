/*
 * Turns the text output of nvidia-smi and rocm-smi into GpuDTO records, reading numbers by
 * Python's float() and int() rules. run_gpu_tool captures a tool's standard output.
 * gpus_from_tool_outputs discards output that fails the UTF-8 check, reads NVIDIA output one
 * record per line, and groups AMD lines by GPU index, adding the AMD records after the NVIDIA
 * ones. Each MachinePaths operation takes a fresh reading through get_gpu_loading_state and passes
 * it to the matching pure overload. No state is kept between calls.
 */
#include "telemetry/gpu.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/child_process.hpp"
#include "common/utf8.hpp"
#include "http/records.hpp"

namespace rigd::telemetry {
namespace {

// kBytesPerGiB turns rocm-smi byte counts into GiB, and kMiBPerGiB turns nvidia-smi MiB figures
// into GiB: 8589934592 B and 8192 MiB both give 8.0.
constexpr double kBytesPerGiB = 1073741824.0;
constexpr double kMiBPerGiB = 1024.0;

// White space as Python's str.isspace() sees it in ASCII.
bool is_python_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// The result is a sub-view of the input, so it is valid only while the caller's buffer lives. A
// text made only of blanks becomes empty.
std::string_view python_strip(std::string_view text) {
    while (!text.empty() && is_python_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_python_space(text.back())) text.remove_suffix(1);
    return text;
}

// Python's str.split(sep) with a non-empty separator.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    // Matches Python: an empty text gives one empty part, and a trailing separator gives a
    // trailing empty part, so "a\n" split on "\n" is {"a", ""}. The parts are views into `text`.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// Used to drop unit characters before parsing: "35 %" without '%' is "35 ", which the parser then
// strips.
std::string remove_all(std::string_view text, char unwanted) {
    std::string kept;
    for (char c : text) {
        if (c != unwanted) kept += c;
    }
    return kept;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only ASCII A to Z, so "INF" and "Infinity" match the lower-case words, and any
        // other byte must match exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads "digit (["_"] digit)*" at text[pos], appending the digits to `out`; answers whether any were read.
bool read_digit_part(std::string_view text, std::size_t& pos, std::string& out) {
    if (pos >= text.size() || !is_digit(text[pos])) return false;
    out += text[pos++];
    while (pos < text.size()) {
        if (is_digit(text[pos])) {
            out += text[pos++];
        } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
            out += text[pos + 1];
            pos += 2;
        } else {
            break;
        }
    }
    return true;
}

// The tool's output as text, or nothing when it is not valid UTF-8 (a strict decode fails).
std::optional<std::string_view> decoded(const std::optional<std::string>& output) {
    // A tool that did not answer and output that fails the UTF-8 check are treated alike. The view
    // points into *output.
    if (!output || !is_valid_utf8(*output)) return std::nullopt;
    return std::string_view(*output);
}

// The GPU index of a rocm-smi line: the text between the first "GPU" and the next ":", trimmed, without its
// first and last character (the brackets).
std::optional<long long> amd_gpu_index(std::string_view line) {
    // Example: "GPU[0]\t\t: GPU use (%): 12". The text after "GPU" up to ':' is "[0]\t\t", which
    // strips to "[0]" and gives the inner "0", so index 0. The dropped characters are not checked
    // to be brackets.
    const std::size_t gpu = line.find("GPU");
    if (gpu == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(gpu + 3);
    rest = python_strip(rest.substr(0, rest.find(':')));
    if (rest.size() < 2) return std::nullopt;
    return parse_python_int(rest.substr(1, rest.size() - 2));
}

// The value of a rocm-smi line: its third ":"-separated field, trimmed.
std::optional<double> amd_value(std::string_view line) {
    // Example: "GPU[0]\t\t: GPU use (%): 12" splits on ':' into three fields, and " 12" reads as
    // 12.0. Fields after the third are ignored, and a line with fewer than three fields gives
    // nothing.
    const auto fields = split(line, ":");
    if (fields.size() < 3) return std::nullopt;
    return parse_python_float(fields[2]);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Each accepted character is copied into `clean`, with underscores and a leading '+' removed, so
// from_chars sees plain text. Example: " +1_000.5e3 " becomes "1000.5e3", which gives 1000500. The
// sign is read before the words, so "-inf" gives -HUGE_VAL and "-nan" gives NaN.
std::optional<double> parse_python_float(std::string_view text) {
    text = python_strip(text);
    std::size_t pos = 0;
    std::string clean;
    // Only '-' is copied, because from_chars does not accept a leading '+'.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        if (text[pos] == '-') clean += '-';
        ++pos;
    }
    const std::string_view word = text.substr(pos);
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
        return clean.empty() ? HUGE_VAL : -HUGE_VAL;
    }
    if (equals_ignoring_case(word, "nan")) return std::nan("");
    // Digits are needed before or after the point: ".5" and "5." are accepted, while "." alone and
    // "-" alone give nothing.
    const bool whole = read_digit_part(text, pos, clean);
    bool fraction = false;
    if (pos < text.size() && text[pos] == '.') {
        clean += text[pos++];
        fraction = read_digit_part(text, pos, clean);
    }
    if (!whole && !fraction) return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        clean += text[pos++];
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
        // An exponent needs at least one digit, so "1e" and "1e+" give nothing.
        if (!read_digit_part(text, pos, clean)) return std::nullopt;
    }
    // Any text left over rejects the whole value, so "12 W" or "[N/A]" gives nothing.
    if (pos != text.size()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (ec == std::errc::result_out_of_range) return std::strtod(clean.c_str(), nullptr);  // inf or 0, as Python
    if (ec != std::errc{} || end != clean.data() + clean.size()) return std::nullopt;
    return value;
}

// Same sign, blank and underscore rules as the float reader, but without a point or an exponent,
// so "1.0" gives nothing. A value outside the long long range also gives nothing, because
// from_chars reports it as out of range.
std::optional<long long> parse_python_int(std::string_view text) {
    text = python_strip(text);
    std::size_t pos = 0;
    std::string clean;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        if (text[pos] == '-') clean += '-';
        ++pos;
    }
    if (!read_digit_part(text, pos, clean) || pos != text.size()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (ec != std::errc{} || end != clean.data() + clean.size()) return std::nullopt;
    return value;
}

std::optional<GpuDTO> GpuDTO::from_smi_line(GpuType gpu_type, std::string_view line) {
    // The split is on ", " exactly, so a product name that itself contains ", " gives more than
    // five fields, and the line is rejected.
    const auto fields = split(line, ", ");
    if (fields.size() != 5) return std::nullopt;
    // Units are removed first, so "35 %" and "61C" read the same as "35" and "61".
    const auto loading = parse_python_float(remove_all(fields[1], '%'));
    const auto used_mib = parse_python_float(fields[2]);
    const auto total_mib = parse_python_float(fields[3]);
    const auto temperature = parse_python_float(remove_all(fields[4], 'C'));
    if (!loading || !used_mib || !total_mib || !temperature) return std::nullopt;
    GpuDTO gpu;
    gpu.gpu_type = gpu_type;
    gpu.gpu_name = std::string(fields[0]);
    gpu.gpu_loading = round_decimals(*loading, 2);
    // Example: used 2048 MiB gives 2.0 GiB, and total 24564 MiB gives 23.98828125 GiB.
    gpu.vram_used_gb = *used_mib / kMiBPerGiB;
    gpu.vram_total_gb = *total_mib / kMiBPerGiB;
    if (gpu.vram_total_gb == 0) return std::nullopt;  // a division by zero in the original
    // Computed from the unrounded GiB values, so it equals used MiB / total MiB x 100: 2048 /
    // 24564 x 100 is about 8.34.
    gpu.vram_usage_percentage = gpu.vram_used_gb / gpu.vram_total_gb * 100;
    gpu.gpu_temperature = *temperature;
    return gpu;
}

std::optional<std::vector<GpuDTO>> GpuDTO::from_amd_smi_output(std::string_view output) {
    struct Reading {
        long long index = 0;
        double loading = 0, total_gb = 0, used_gb = 0, temperature = 0;
    };
    // A linear search by index keeps the GPUs in order of first appearance, which is the order of
    // the returned records.
    std::vector<Reading> readings;  // in order of first appearance
    // The returned reference is used at once, before any later push_back could move the vector's
    // storage.
    const auto reading_of = [&readings](long long index) -> Reading& {
        for (auto& r : readings) {
            if (r.index == index) return r;
        }
        readings.push_back(Reading{index});
        return readings.back();
    };
    for (const std::string_view line : split(output, "\n")) {
        // `target` points at the Reading field that this line fills, and `scale` divides the
        // value: 1 for loads and temperatures, kBytesPerGiB for byte counts.
        double Reading::* target = nullptr;
        double scale = 1;
        // The tests run in this order, so a line that contains "GPU use (%)" counts as load even
        // if a later label also matches. Lines that also contain "VIS" are skipped, so a label
        // made of the same words plus "VIS" does not overwrite the total or used figure.
        if (contains(line, "GPU use (%)")) {
            target = &Reading::loading;
        } else if (contains(line, "VRAM Total Memory (B)") && !contains(line, "VIS")) {
            target = &Reading::total_gb;
            scale = kBytesPerGiB;
        } else if (contains(line, "VRAM Total Used Memory (B)") && !contains(line, "VIS")) {
            target = &Reading::used_gb;
            scale = kBytesPerGiB;
        } else if (contains(line, ": Temperature")) {
            target = &Reading::temperature;  // the last temperature line of a GPU wins
        } else {
            continue;
        }
        const auto index = amd_gpu_index(line);
        const auto value = amd_value(line);
        // One unreadable line rejects the whole AMD output, not just that GPU.
        if (!index || !value) return std::nullopt;
        // A later line for the same index and field overwrites the earlier one. Example:
        // "GPU[1]\t\t: VRAM Total Memory (B): 17163091968" sets GPU 1's total to 15.984375 GiB.
        reading_of(*index).*target = *value / scale;
    }
    std::vector<GpuDTO> gpus;
    for (const auto& r : readings) {
        GpuDTO gpu;
        gpu.gpu_type = GpuType::AMD;
        gpu.gpu_name = "AMD GPU " + std::to_string(r.index);
        gpu.gpu_loading = r.loading;
        gpu.vram_used_gb = r.used_gb;
        gpu.vram_total_gb = r.total_gb;
        // A GPU whose total line never appeared keeps total 0, and its usage share is then 0
        // instead of the result of dividing by zero. Any field without a line stays 0.
        gpu.vram_usage_percentage = r.total_gb > 0 ? r.used_gb / r.total_gb * 100 : 0;
        gpu.gpu_temperature = r.temperature;
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::vector<GpuDTO> parse_nvidia_smi_output(std::string_view output) {
    std::vector<GpuDTO> gpus;
    // Stripping first removes the trailing newline, so no empty last line is parsed. An empty
    // output becomes {""}, which fails at once and gives an empty list.
    for (const std::string_view line : split(python_strip(output), "\n")) {
        auto gpu = GpuDTO::from_smi_line(GpuType::NVIDIA, line);
        if (!gpu) break;
        gpus.push_back(std::move(*gpu));
    }
    return gpus;
}

std::vector<std::string> nvidia_smi_argv() {
    return {"nvidia-smi", "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
            "--format=csv,noheader,nounits"};
}

std::vector<std::string> rocm_smi_argv(const MachinePaths& machine) {
    return {machine.rocm_smi.string(), "--showmeminfo", "all", "--showuse", "--showtemp"};
}

std::optional<std::string> run_gpu_tool(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    auto [run, ec] = run_and_capture(options);
    // A start error reported through `ec` and a non-zero exit status both give nothing, and the
    // captured output is moved out.
    if (ec || run.status != 0) return std::nullopt;
    return std::move(run.out);
}

std::vector<GpuDTO> gpus_from_tool_outputs(const std::optional<std::string>& nvidia_output,
                                           const std::optional<std::string>& amd_output) {
    std::vector<GpuDTO> gpus;
    // The NVIDIA records are assigned first, so appended AMD records always come after them.
    if (const auto text = decoded(nvidia_output)) gpus = parse_nvidia_smi_output(*text);
    if (const auto text = decoded(amd_output)) {
        // When the AMD output is rejected, only the AMD GPUs are lost, and the NVIDIA records
        // already gathered stay.
        if (auto amd = GpuDTO::from_amd_smi_output(*text)) {
            for (auto& gpu : *amd) gpus.push_back(std::move(gpu));
        }
    }
    return gpus;
}

std::vector<GpuDTO> get_gpu_loading_state(const MachinePaths& machine) {
    // The two tools are independent; NVIDIA runs first so its GPUs come first.
    const auto nvidia = run_gpu_tool(nvidia_smi_argv());
    const auto amd = run_gpu_tool(rocm_smi_argv(machine));
    return gpus_from_tool_outputs(nvidia, amd);
}

// Counts parsed records, so a GPU whose line does not parse is not counted.
std::size_t get_gpu_count(const MachinePaths& machine) { return get_gpu_loading_state(machine).size(); }

double gpu_loading_average(const MachinePaths& machine) { return gpu_loading_average(get_gpu_loading_state(machine)); }

std::int64_t gpu_total_memory(const MachinePaths& machine) { return gpu_total_memory(get_gpu_loading_state(machine)); }

std::vector<std::string> gpu_installed_name(const MachinePaths& machine) {
    return gpu_installed_name(get_gpu_loading_state(machine));
}

std::vector<boost::json::object> get_gpu_multinode_loading_state(const MachinePaths& machine) {
    return get_gpu_multinode_loading_state(get_gpu_loading_state(machine));
}

// Example: loads 35 and 50.5 give 85.5 / 2 = 42.75. NVIDIA loads are already rounded to 2
// decimals, while AMD loads come in as printed.
double gpu_loading_average(const std::vector<GpuDTO>& gpus) {
    if (gpus.empty()) return 0;
    double sum = 0;  // added in list order, as Python's sum()
    for (const auto& gpu : gpus) sum += gpu.gpu_loading;
    return round_decimals(sum / static_cast<double>(gpus.size()), 2);
}

std::int64_t gpu_total_memory(const std::vector<GpuDTO>& gpus) {
    double sum = 0;
    for (const auto& gpu : gpus) sum += gpu.vram_total_gb;
    // A total that is infinite or NaN, for instance from a tool printing "inf", gives 0 before any
    // rounding.
    if (!std::isfinite(sum)) return 0;
    // Python's round(): to the nearest whole number, halves to even (not std::round's halves away from 0).
    double whole = std::floor(sum);
    const double fraction = sum - whole;
    // fmod(whole, 2) != 0 means `whole` is odd. So 2.5 stays 2 and 3.5 becomes 4, while 39.97
    // (23.99 + 15.98) becomes 40.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
    // A tool that reports sizes no 64-bit count can hold (rocm-smi prints whatever the driver says) is treated
    // as one that reports no number at all; converting such a double would be undefined.
    if (whole < -0x1p63 || whole >= 0x1p63) return 0;
    // The range check above makes this cast defined.
    return static_cast<std::int64_t>(whole);
}

std::vector<std::string> gpu_installed_name(const std::vector<GpuDTO>& gpus) {
    std::vector<std::string> names;
    names.reserve(gpus.size());
    // Names come out in record order: NVIDIA first, then "AMD GPU <index>".
    for (const auto& gpu : gpus) names.push_back(gpu.gpu_name);
    return names;
}

std::vector<boost::json::object> get_gpu_multinode_loading_state(const std::vector<GpuDTO>& gpus) {
    std::vector<boost::json::object> maps;
    maps.reserve(gpus.size());
    for (const auto& gpu : gpus) maps.push_back(http::to_json(gpu).as_object());
    return maps;
}

}  // namespace rigd::telemetry
