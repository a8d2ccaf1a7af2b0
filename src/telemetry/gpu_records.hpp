#pragma once
// One GPU at one moment, as the vendors' management tools report it, and the builders that read
// those tools' outputs. The builders are pure (text in, records out): running the tools is gpu.hpp's work.

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/rounding.hpp"
#include "telemetry/system_records.hpp"

namespace rigd::telemetry {

enum class GpuType { NVIDIA, AMD };
BOOST_DESCRIBE_ENUM(GpuType, NVIDIA, AMD)

// Sizes are GiB (2^30 bytes), not rounded; loads and the usage share are percent (0 to 100).
struct GpuDTO {
    SystemType system_type = SystemType::GPU;
    GpuType gpu_type = GpuType::NVIDIA;
    std::string gpu_name;              // NVIDIA: the product name as printed; AMD: "AMD GPU <index>"
    double gpu_loading = 0;            // utilisation, percent (NVIDIA: rounded to 2 decimals)
    double vram_used_gb = 0;           // video memory in use, GiB
    double vram_total_gb = 0;          // video memory installed, GiB
    double vram_usage_percentage = 0;  // The VRAM usage percentage: used / total x 100
    double gpu_temperature = 0;        // GPU temperature in Celsius

    // One line of `nvidia-smi --query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu
    // --format=csv,noheader,nounits`: "<name>, <util>, <used MiB>, <total MiB>, <temp>". Nothing when the
    // line does not split into exactly five fields on ", ", when a numeric field is not a number (the tool's
    // bracketed placeholders) or when the total is 0.
    static std::optional<GpuDTO> from_smi_line(GpuType gpu_type, std::string_view line);

    // The whole output of `rocm-smi --showmeminfo all --showuse --showtemp`: one record per GPU index, in
    // order of first appearance. Nothing when a line that the parser uses has an unreadable index or value
    // (the whole output then contributes no GPU).
    static std::optional<std::vector<GpuDTO>> from_amd_smi_output(std::string_view output);
};
BOOST_DESCRIBE_STRUCT(GpuDTO, (),
                      (system_type, gpu_type, gpu_name, gpu_loading, vram_used_gb, vram_total_gb, vram_usage_percentage,
                       gpu_temperature))

// The whole NVIDIA output: trimmed, one GPU per line; the records built before the first line that fails to
// parse are kept, that line and the rest are dropped.
std::vector<GpuDTO> parse_nvidia_smi_output(std::string_view output);

// Number reading as the original service's Python does it (float() and int()): surrounding white space
// ignored, an optional sign, single underscores between digits; floats also take exponents, "inf",
// "infinity" and "nan". Exposed for the tests.
std::optional<double> parse_python_float(std::string_view text);
std::optional<long long> parse_python_int(std::string_view text);


}  // namespace rigd::telemetry
