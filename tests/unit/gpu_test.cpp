/*
 * Unit tests for GPU telemetry. They pin down how one nvidia-smi CSV line and a whole nvidia-smi
 * output become GpuDTO records, and how rocm-smi text is grouped per GPU index. They also cover
 * how the two tools' results are joined, and the aggregates built on the joined list: average
 * load, total memory, names and per-GPU maps. Helpers for reading numbers and rounding the way
 * Python does are tested too. The last fixture runs the real operations against the scripts in
 * tests/fakes, which pick their output from environment variables and log every argv to a
 * JSON-lines file.
 */
#include "telemetry/gpu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http/records.hpp"
#include "test_support.hpp"

namespace rigd::telemetry {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// RIGD_SOURCE_DIR must be supplied by the build; everything the fixture puts on PATH or uses as
// rocm-smi is found under this directory.
const fs::path kFakes = fs::path(RIGD_SOURCE_DIR) / "tests" / "fakes";

// Sets every field except system_type. expect_gpu checks system_type against SystemType::GPU
// directly, so a default-constructed GpuDTO must already carry that value.
GpuDTO gpu(GpuType type, std::string name, double loading, double used, double total, double percentage,
           double temperature) {
    GpuDTO g;
    g.gpu_type = type;
    g.gpu_name = std::move(name);
    g.gpu_loading = loading;
    g.vram_used_gb = used;
    g.vram_total_gb = total;
    g.vram_usage_percentage = percentage;
    g.gpu_temperature = temperature;
    return g;
}

// The expected record's system_type is never read. Doubles are compared within a few ULPs, so a
// computed ratio such as 20480.0 / 24564.0 * 100 matches the parser's result.
void expect_gpu(const GpuDTO& actual, const GpuDTO& expected) {
    EXPECT_EQ(actual.system_type, SystemType::GPU);
    EXPECT_EQ(actual.gpu_type, expected.gpu_type);
    EXPECT_EQ(actual.gpu_name, expected.gpu_name);
    EXPECT_DOUBLE_EQ(actual.gpu_loading, expected.gpu_loading);
    EXPECT_DOUBLE_EQ(actual.vram_used_gb, expected.vram_used_gb);
    EXPECT_DOUBLE_EQ(actual.vram_total_gb, expected.vram_total_gb);
    EXPECT_DOUBLE_EQ(actual.vram_usage_percentage, expected.vram_usage_percentage);
    EXPECT_DOUBLE_EQ(actual.gpu_temperature, expected.gpu_temperature);
}

void expect_gpus(const std::vector<GpuDTO>& actual, const std::vector<GpuDTO>& expected) {
    // ASSERT stops the test on a size mismatch, so the loop below never indexes past the shorter
    // vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Labels any failure with the GPU's position, because several cases hold GPUs with
        // identical names.
        SCOPED_TRACE("GPU #" + std::to_string(i));
        expect_gpu(actual[i], expected[i]);
    }
}

// ---------------------------------------------------------------------------------------------------------
// NVIDIA lines

struct SmiLineCase {
    std::string name;
    std::string line;
    // An empty optional means from_smi_line must reject the line.
    std::optional<GpuDTO> expected;
};

// Sizes are MiB divided by 1024: 512 becomes 0.5 and 24564 becomes 23.98828125. Only the load is
// rounded, on its binary value, so 12.345 (stored slightly above) becomes 12.35 and the exact tie
// 0.125 becomes 0.12. Exactly five fields split on ", " are required, and any field that is not a
// number fails the line. A zero total also fails, which keeps the percentage from dividing by
// zero.
TEST(NvidiaSmiLine, Table) {
    const std::vector<SmiLineCase> cases = {
        {"a small example", "Tesla T4, 35, 512, 1024, 61",
         gpu(GpuType::NVIDIA, "Tesla T4", 35.0, 0.5, 1.0, 50.0, 61.0)},
        {"units left in are removed", "Tesla T4, 35 %, 512, 1024, 61 C",
         gpu(GpuType::NVIDIA, "Tesla T4", 35.0, 0.5, 1.0, 50.0, 61.0)},
        {"loading rounded to 2 decimals on the binary value", "A, 12.345, 0, 1024, 40",
         gpu(GpuType::NVIDIA, "A", 12.35, 0, 1.0, 0, 40)},
        {"loading tie rounds to even", "A, 0.125, 0, 1024, 40", gpu(GpuType::NVIDIA, "A", 0.12, 0, 1.0, 0, 40)},
        {"sizes are MiB over 1024, not rounded", "NVIDIA GeForce RTX 4090, 87, 20480, 24564, 74",
         gpu(GpuType::NVIDIA, "NVIDIA GeForce RTX 4090", 87, 20.0, 23.98828125, 20480.0 / 24564.0 * 100, 74)},
        {"a carriage return at the end is white space", "A, 1, 512, 1024, 61\r",
         gpu(GpuType::NVIDIA, "A", 1, 0.5, 1.0, 50.0, 61.0)},
        {"the name is kept unchanged", " Spaced Name , 1, 512, 1024, 61",
         gpu(GpuType::NVIDIA, " Spaced Name ", 1, 0.5, 1.0, 50.0, 61.0)},
        {"four fields", "A, 1, 512, 1024", std::nullopt},
        {"a name with a comma gives six fields", "Board, Rev 2, 1, 512, 1024, 61", std::nullopt},
        {"commas without blanks do not split", "A,1,512,1024,61", std::nullopt},
        {"placeholder in memory used", "A, 0, [N/A], 24576, 40", std::nullopt},
        {"placeholder in utilisation", "A, [Not Supported], 512, 1024, 40", std::nullopt},
        {"placeholder in temperature", "A, 0, 512, 1024, [N/A]", std::nullopt},
        {"total of zero", "A, 0, 0, 0, 40", std::nullopt},
        {"empty line", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = GpuDTO::from_smi_line(GpuType::NVIDIA, c.line);
        // Checking presence first with ASSERT keeps the dereference of c.expected from running on
        // an empty optional.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) expect_gpu(*parsed, *c.expected);
    }
}

// The maker stored comes from the argument, not from the line, so the same parser serves any tool
// with this CSV shape.
TEST(NvidiaSmiLine, TakesTheMakerItIsGiven) {
    const auto parsed = GpuDTO::from_smi_line(GpuType::AMD, "X, 1, 512, 1024, 61");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->gpu_type, GpuType::AMD);
}

// ---------------------------------------------------------------------------------------------------------
// NVIDIA whole output

struct SmiOutputCase {
    std::string name;
    std::string output;
    // Only names are compared; field values are covered by the line-level table.
    std::vector<std::string> names;  // the GPUs kept, in order
};

// The whole output is trimmed and then split on newlines, and parsing stops at the first line that
// fails. A middle failure drops every later GPU, and an empty interior line counts as a failing
// line. CRLF works because the trailing "\r" is treated as white space on each line.
TEST(NvidiaSmiOutput, KeepsWhatParsedBeforeTheFirstFailure) {
    const std::vector<SmiOutputCase> cases = {
        {"two GPUs", "GPU A, 35, 512, 24564, 61\nGPU B, 87, 20480, 24564, 74\n", {"GPU A", "GPU B"}},
        {"second has a placeholder", "GPU A, 12, 1024, 24576, 45\nGPU B, 0, [N/A], 24576, 40\n", {"GPU A"}},
        {"middle line fails: the rest is dropped",
         "GPU A, 1, 1, 2, 3\nGPU B, [N/A], 1, 2, 3\nGPU C, 1, 1, 2, 3\n",
         {"GPU A"}},
        {"first line fails", "GPU A, 1, 1, 0, 3\nGPU B, 1, 1, 2, 3\n", {}},
        {"surrounding blank lines are trimmed", "\n\n  GPU A, 1, 1, 2, 3\nGPU B, 1, 1, 2, 3\n\n", {"GPU A", "GPU B"}},
        {"an empty output", "", {}},
        {"a blank line between GPUs ends the list", "GPU A, 1, 1, 2, 3\n\nGPU B, 1, 1, 2, 3", {"GPU A"}},
        {"CRLF line ends", "GPU A, 1, 1, 2, 3\r\nGPU B, 1, 1, 2, 3\r\n", {"GPU A", "GPU B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (const auto& g : parse_nvidia_smi_output(c.output)) names.push_back(g.gpu_name);
        EXPECT_EQ(names, c.names);
    }
}

// ---------------------------------------------------------------------------------------------------------
// AMD output

constexpr double kGiB = 1073741824.0;

// The shape rocm-smi 6.x prints for --showmeminfo all --showuse --showtemp.
const std::string kRocmOneGpu =
    "\n\n========================= ROCm System Management Interface =========================\n"
    "=============================== Temperature ================================\n"
    "GPU[0]\t\t: Temperature (Sensor edge) (C): 39.0\n"
    "GPU[0]\t\t: Temperature (Sensor junction) (C): 42.0\n"
    "GPU[0]\t\t: Temperature (Sensor memory) (C): 54.0\n"
    "=============================== % time GPU is busy ===============================\n"
    "GPU[0]\t\t: GPU use (%): 17\n"
    "GPU[0]\t\t: GFX Activity: 1253400127\n"
    "============================== Memory Usage (Bytes) ==============================\n"
    "GPU[0]\t\t: VRAM Total Memory (B): 25753026560\n"
    "GPU[0]\t\t: VRAM Total Used Memory (B): 6438256640\n"
    "GPU[0]\t\t: VIS_VRAM Total Memory (B): 268435456\n"
    "GPU[0]\t\t: VIS_VRAM Total Used Memory (B): 41943040\n"
    "GPU[0]\t\t: GTT Total Memory (B): 33495457792\n"
    "GPU[0]\t\t: GTT Total Used Memory (B): 14401536\n"
    "================================== End of ROCm SMI Log ===================================\n";

// An empty optional means the whole rocm-smi output is rejected, not just one GPU.
struct AmdCase {
    std::string name;
    std::string output;
    std::optional<std::vector<GpuDTO>> expected;
};

// GPUs are listed in the order their index first appears, named "AMD GPU <index>". Missing values
// stay 0, and with no total the share is 0 rather than a division by zero. For the one-GPU output,
// 6438256640 / 25753026560 gives exactly 25%. Each value line is overwritten by later ones, so the
// last temperature line wins. Any matching line whose index or value does not parse makes the
// whole result empty.
TEST(AmdSmiOutput, Table) {
    const std::vector<AmdCase> cases = {
        {"one GPU; the memory temperature, printed last, wins; VIS lines ignored", kRocmOneGpu,
         std::vector{gpu(GpuType::AMD, "AMD GPU 0", 17, 6438256640 / kGiB, 25753026560 / kGiB, 25.0, 54.0)}},
        {"two GPUs in order of first appearance (not by index)",
         "GPU[1]\t\t: GPU use (%): 5\n"
         "GPU[0]\t\t: GPU use (%): 6\n"
         "GPU[0]\t\t: VRAM Total Memory (B): 2147483648\n"
         "GPU[1]\t\t: VRAM Total Memory (B): 1073741824\n"
         "GPU[1]\t\t: VRAM Total Used Memory (B): 536870912\n",
         std::vector{gpu(GpuType::AMD, "AMD GPU 1", 5, 0.5, 1.0, 50.0, 0),
                     gpu(GpuType::AMD, "AMD GPU 0", 6, 0, 2.0, 0, 0)}},
        {"no total memory line: total and share are 0",
         "GPU[0]\t\t: GPU use (%): 3\nGPU[0]\t\t: VRAM Total Used Memory (B): 1073741824\n",
         std::vector{gpu(GpuType::AMD, "AMD GPU 0", 3, 1.0, 0, 0, 0)}},
        {"load is not rounded", "GPU[2]\t\t: GPU use (%): 17.125\n",
         std::vector{gpu(GpuType::AMD, "AMD GPU 2", 17.125, 0, 0, 0, 0)}},
        {"index read as a Python int (blanks, leading zeros)", "GPU[ 03 ] : Temperature (Sensor edge) (C): 45\n",
         std::vector{gpu(GpuType::AMD, "AMD GPU 3", 0, 0, 0, 0, 45)}},
        {"only the third field is the value", "GPU[0] : Temperature (C): 45: extra\n",
         std::vector{gpu(GpuType::AMD, "AMD GPU 0", 0, 0, 0, 0, 45)}},
        {"no GPUs", "=== ROCm System Management Interface ===\nWARNING: No AMD GPUs specified\n=== End ===\n",
         std::vector<GpuDTO>{}},
        {"an empty output", "", std::vector<GpuDTO>{}},
        {"a temperature the GPU cannot report spoils everything",
         kRocmOneGpu + "GPU[0]\t\t: Temperature (Sensor HBM 0) (C): N/A\n", std::nullopt},
        {"an index that is not a number", "GPU[x]\t\t: GPU use (%): 1\n", std::nullopt},
        {"a matching line without the value field", "GPU[0] GPU use (%) 1\n", std::nullopt},
        {"a matching line without GPU", "card0 : Temperature (C): 40\n", std::nullopt},
        {"a value after a good GPU that is not a number", "GPU[0] : GPU use (%): 1\nGPU[1] : GPU use (%): busy\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = GpuDTO::from_amd_smi_output(c.output);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) expect_gpus(*parsed, *c.expected);
    }
}

// The load and temperature tests are tried in a fixed order and stop at the first match, so
// reordering them would change which field a line fills.
TEST(AmdSmiOutput, ALineSatisfiesOneTestOnly) {
    // Contains "GPU use (%)" and ": Temperature": the first test takes it, so it is the load.
    const auto parsed = GpuDTO::from_amd_smi_output("GPU[0] : GPU use (%): 9 : Temperature\n");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_DOUBLE_EQ((*parsed)[0].gpu_loading, 9);
    EXPECT_DOUBLE_EQ((*parsed)[0].gpu_temperature, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Joining the two tools

TEST(GpuQuery, JoinsNvidiaFirstAndDropsABadAmdOutput) {
    const std::optional<std::string> nvidia = "N1, 10, 512, 1024, 50\nN2, 20, 512, 1024, 60\n";
    // NVIDIA records always come before AMD ones in the joined list.
    const auto both = gpus_from_tool_outputs(nvidia, kRocmOneGpu);
    ASSERT_EQ(both.size(), 3u);
    EXPECT_EQ(both[0].gpu_name, "N1");
    EXPECT_EQ(both[1].gpu_name, "N2");
    EXPECT_EQ(both[2].gpu_name, "AMD GPU 0");
    EXPECT_EQ(both[2].gpu_type, GpuType::AMD);

    // A rejected AMD output contributes nothing, but the NVIDIA GPUs are still returned.
    const auto bad_amd = gpus_from_tool_outputs(nvidia, "GPU[0] : GPU use (%): N/A\n");
    EXPECT_EQ(bad_amd.size(), 2u);
    // An absent output (the tool could not be run) is treated like an empty one.
    EXPECT_EQ(gpus_from_tool_outputs(std::nullopt, kRocmOneGpu).size(), 1u);
    EXPECT_TRUE(gpus_from_tool_outputs(std::nullopt, std::nullopt).empty());
    // Bytes that are not UTF-8 fail the decode: that tool contributes nothing.
    EXPECT_TRUE(gpus_from_tool_outputs(std::string("N\xff, 1, 1, 2, 3\n"), std::nullopt).empty());
}

// ---------------------------------------------------------------------------------------------------------
// Aggregations

std::vector<GpuDTO> with_loads(const std::vector<double>& loads) {
    // Total is 1 so each record is a valid GPU; only the load varies.
    std::vector<GpuDTO> gpus;
    for (double load : loads) gpus.push_back(gpu(GpuType::NVIDIA, "G", load, 0, 1, 0, 0));
    return gpus;
}

// Only vram_total_gb varies, so gpu_total_memory sees nothing else.
std::vector<GpuDTO> with_totals(const std::vector<double>& totals) {
    std::vector<GpuDTO> gpus;
    for (double total : totals) gpus.push_back(gpu(GpuType::NVIDIA, "G", 0, 0, total, 0, 0));
    return gpus;
}

// The mean is rounded to two decimals like Python: {10, 20, 25} averages 18.333… and gives 18.33.
// 99.995 rounds up to 100.0, while 1.005, stored slightly below, gives 1.0. An empty list gives 0,
// with no division by zero. EXPECT_EQ is exact on purpose, because the rounded value must be the
// same double as the literal.
TEST(GpuAggregates, LoadingAverage) {
    struct Case {
        std::vector<double> loads;
        double expected;
    };
    const std::vector<Case> cases = {
        {{10, 20, 25}, 18.33}, {{}, 0}, {{35}, 35}, {{0.125, 0.125}, 0.12}, {{99.995}, 100.0}, {{1.005}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.loads));
        EXPECT_EQ(gpu_loading_average(with_loads(c.loads)), c.expected);
    }
}

TEST(GpuAggregates, TotalMemoryRoundsHalvesToEven) {
    struct Case {
        std::vector<double> totals;
        std::int64_t expected;
    };
    // The last four: sums no 64-bit count holds (a driver's nonsense read from rocm-smi) count as no number.
    const std::vector<Case> cases = {
        {{23.99, 23.99}, 48}, {{}, 0},
        {{0.5}, 0},           {{1.5}, 2},
        {{2.5}, 2},           {{24.25, 0.25}, 24},
        {{25.5}, 26},         {{23.984375}, 24},
        {{0.49}, 0},          {{7.5000001}, 8},
        {{2.4e101}, 0},       {{-1e19}, 0},
        {{0x1p63}, 0},        {{0x1p62, 0x1p62}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.totals));
        EXPECT_EQ(gpu_total_memory(with_totals(c.totals)), c.expected);
    }
}

TEST(GpuAggregates, InstalledNames) {
    // Names are returned in input order; loads are irrelevant here.
    auto gpus = with_loads({1, 2});
    gpus[0].gpu_name = "first";
    gpus[1].gpu_name = "second";
    EXPECT_EQ(gpu_installed_name(gpus), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(gpu_installed_name(std::vector<GpuDTO>{}).empty());
}

// The record maps iterate in member order with system_type first. Enumerations are written as
// their names ("GPU", "AMD"), and the temperature stays a double.
TEST(GpuAggregates, MultinodeMapsHaveTheRecordsMembersInOrder) {
    const auto maps = get_gpu_multinode_loading_state(std::vector{gpu(GpuType::AMD, "AMD GPU 0", 17, 6, 24, 25, 54)});
    ASSERT_EQ(maps.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& member : maps[0]) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"system_type", "gpu_type", "gpu_name", "gpu_loading", "vram_used_gb",
                                              "vram_total_gb", "vram_usage_percentage", "gpu_temperature"}));
    EXPECT_EQ(maps[0].at("system_type"), "GPU");
    EXPECT_EQ(maps[0].at("gpu_type"), "AMD");
    EXPECT_EQ(maps[0].at("gpu_temperature").as_double(), 54.0);
    EXPECT_TRUE(get_gpu_multinode_loading_state(std::vector<GpuDTO>{}).empty());
}

// Whole-number fields such as 35 must serialise as doubles (35.0), which is_double confirms for
// gpu_loading.
TEST(GpuRecord, JsonFormHasSystemTypeFirstAndThePartsOrder) {
    const auto json = http::to_json(gpu(GpuType::NVIDIA, "Tesla T4", 35, 0.5, 1, 50, 61));
    EXPECT_EQ(json, test_support::parse_json(R"({"system_type": "GPU", "gpu_type": "NVIDIA", "gpu_name": "Tesla T4",
        "gpu_loading": 35.0, "vram_used_gb": 0.5, "vram_total_gb": 1.0, "vram_usage_percentage": 50.0,
        "gpu_temperature": 61.0})"));
    std::vector<std::string> keys;
    for (const auto& member : json.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys.front(), "system_type");
    EXPECT_EQ(keys.back(), "gpu_temperature");
    EXPECT_TRUE(json.at("gpu_loading").is_double());
}

// ---------------------------------------------------------------------------------------------------------
// Number reading and rounding

TEST(PythonNumbers, Float) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {"35", 35},    {" 7 ", 7},          {"+1.5", 1.5}, {"-2", -2},    {".5", 0.5},  {"5.", 5},
        {"1e3", 1000}, {"1_000.5", 1000.5}, {"61\r", 61},  {"\t4\n", 4},  {"", {}},     {" ", {}},
        {"[N/A]", {}}, {"N/A", {}},         {"1__0", {}},  {"_1", {}},    {"1_", {}},   {"0x10", {}},
        {"1e", {}},    {"e3", {}},          {".", {}},     {"1.2.3", {}}, {"12 %", {}}, {"1 2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(parse_python_float(c.text), c.expected);
    }
    EXPECT_TRUE(std::isinf(*parse_python_float("inf")));
    EXPECT_TRUE(std::isinf(*parse_python_float("-Infinity")));
    EXPECT_TRUE(std::isinf(*parse_python_float("1e400")));
    EXPECT_TRUE(std::isnan(*parse_python_float("NaN")));
}

// Like Python's int() on a string: leading zeros, signs and digit underscores are allowed, and a
// decimal point is rejected.
TEST(PythonNumbers, Int) {
    struct Case {
        std::string text;
        std::optional<long long> expected;
    };
    const std::vector<Case> cases = {
        {"3", 3}, {" 03 ", 3}, {"-1", -1}, {"+2", 2}, {"1_0", 10}, {"", {}}, {"x", {}}, {"1.0", {}}, {"1 0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(parse_python_int(c.text), c.expected);
    }
}

// Each value is rounded on its exact binary value with ties to even. 2.675 is stored just below
// the tie and gives 2.67, while 0.375 is exact and rounds to even 0.38.
TEST(PythonNumbers, RoundTwoDecimalsAsPython) {
    // Expected values printed by Python's round(x, 2).
    const std::vector<std::pair<double, double>> cases = {
        {12.345, 12.35}, {0.125, 0.12},      {0.375, 0.38},   {2.675, 2.67},
        {1.005, 1.0},    {18.333333, 18.33}, {99.995, 100.0}, {35, 35},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(round_decimals(value, 2), expected);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The real operations against the stand-ins in tests/fakes

// PATH with the stand-ins first, rocm-smi at its configured path, and the stand-ins' argv log in a scratch file.
class GpuToolsOnFakes : public ::testing::Test {
protected:
    // tmp_ is declared before path_ and log_, so it is constructed first and its path is ready for
    // log_; destruction runs in reverse, so the variables are restored before the directory goes.
    // An unset PATH leaves only kFakes followed by an empty entry.
    GpuToolsOnFakes()
        : path_("PATH", kFakes.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")),
          log_("RIGD_FAKE_LOG", (tmp_.path() / "argv.jsonl").string()) {
        machine_.rocm_smi = kFakes / "rocm-smi";
    }

    // Each line of the log is one call's argv as a JSON array. If no tool ran, the file does not
    // exist, the stream fails and the result is empty.
    std::vector<boost::json::value> logged_calls() const {
        std::vector<boost::json::value> calls;
        std::ifstream log(tmp_.path() / "argv.jsonl");
        for (std::string line; std::getline(log, line);) calls.push_back(test_support::parse_json(line));
        return calls;
    }

    TempDir tmp_;
    ScopedEnv path_;
    ScopedEnv log_;
    MachinePaths machine_;
};

// nvidia-smi is found by PATH lookup, so its logged argv[0] is the resolved path under kFakes;
// rocm-smi runs at machine_.rocm_smi. The calls are logged in order: NVIDIA first, then AMD.
TEST_F(GpuToolsOnFakes, RunsNvidiaSmiFromPathThenRocmSmiFromItsFixedPathWithThePartsArguments) {
    ScopedEnv nvidia("RIGD_FAKE_NVIDIA_SMI", "two_gpus");
    ScopedEnv amd("RIGD_FAKE_ROCM_SMI", "one_gpu");
    const auto gpus = get_gpu_loading_state(machine_);

    const auto calls = logged_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], test_support::parse_json(
                            "[\"" + (kFakes / "nvidia-smi").string() +
                            "\", \"--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu\", "
                            "\"--format=csv,noheader,nounits\"]"));
    EXPECT_EQ(calls[1], test_support::parse_json("[\"" + (kFakes / "rocm-smi").string() +
                                                 "\", \"--showmeminfo\", \"all\", \"--showuse\", \"--showtemp\"]"));
    // AMD figures as in the rocm-smi parser: 6438256640 B / 2^30 = 5.99609375 GiB used and
    // 25753026560 B / 2^30 = 23.984375 GiB total.
    expect_gpus(gpus, {gpu(GpuType::NVIDIA, "NVIDIA GeForce RTX 4090", 35, 0.5, 23.98828125, 512.0 / 24564 * 100, 61),
                       gpu(GpuType::NVIDIA, "NVIDIA GeForce RTX 4090", 87, 20, 23.98828125, 20480.0 / 24564 * 100, 74),
                       gpu(GpuType::AMD, "AMD GPU 0", 17, 5.99609375, 23.984375, 25, 54)});
}

// A default MachinePaths points rocm-smi at a fixed absolute install path, not at a PATH lookup.
TEST_F(GpuToolsOnFakes, DefaultRocmPathIsThePartsFixedOne) {
    EXPECT_EQ(rocm_smi_argv(MachinePaths{}), (std::vector<std::string>{"/opt/rocm-6.4.1/bin/rocm-smi", "--showmeminfo",
                                                                       "all", "--showuse", "--showtemp"}));
}

// The RIGD_FAKE_* variables pick each script's output. In "partial" with "bad", only the NVIDIA
// GPUs before the failing line survive and the rejected AMD output adds none. When both tools
// fail, the count is 0.
TEST_F(GpuToolsOnFakes, Scenarios) {
    struct Case {
        std::string nvidia, amd;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"two_gpus", "none", {"NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 4090"}},
        {"none", "two_gpus", {"AMD GPU 0", "AMD GPU 1"}},
        {"partial", "bad", {"NVIDIA GeForce RTX 3090"}},
        {"fail", "fail", {}},
        {"one_gpu", "no_total", {"NVIDIA RTX A6000", "AMD GPU 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nvidia + " + " + c.amd);
        ScopedEnv nvidia("RIGD_FAKE_NVIDIA_SMI", c.nvidia);
        ScopedEnv amd("RIGD_FAKE_ROCM_SMI", c.amd);
        EXPECT_EQ(gpu_installed_name(machine_), c.names);
        EXPECT_EQ(get_gpu_count(machine_), c.names.size());
    }
}

// Nothing is cached between operations: three operations each run both tools, giving 3 × 2 = 6
// logged calls.
TEST_F(GpuToolsOnFakes, EveryOperationRunsBothToolsAfresh) {
    ScopedEnv nvidia("RIGD_FAKE_NVIDIA_SMI", "two_gpus");
    ScopedEnv amd("RIGD_FAKE_ROCM_SMI", "two_gpus");
    EXPECT_EQ(gpu_loading_average(machine_), round_decimals((35.0 + 87 + 17 + 0) / 4, 2));
    EXPECT_EQ(gpu_total_memory(machine_), 96);  // 2 x 23.98828125 + 2 x 23.984375 = 95.9453125
    EXPECT_EQ(get_gpu_multinode_loading_state(machine_).size(), 4u);
    EXPECT_EQ(logged_calls().size(), 6u);
}

// With neither tool reachable, every operation returns its empty or zero value instead of failing,
// and nothing is run.
TEST_F(GpuToolsOnFakes, NoToolInstalled) {
    TempDir empty;
    ScopedEnv bare_path("PATH", empty.path().string());
    machine_.rocm_smi = empty.path() / "rocm-smi";
    EXPECT_TRUE(get_gpu_loading_state(machine_).empty());
    EXPECT_EQ(get_gpu_count(machine_), 0u);
    EXPECT_EQ(gpu_loading_average(machine_), 0);
    EXPECT_EQ(gpu_total_memory(machine_), 0);
    EXPECT_TRUE(gpu_installed_name(machine_).empty());
    EXPECT_TRUE(get_gpu_multinode_loading_state(machine_).empty());
    EXPECT_TRUE(logged_calls().empty());
}

// An empty PATH hides nvidia-smi, but rocm-smi still runs because it is reached through its
// absolute path.
TEST_F(GpuToolsOnFakes, OnlyAmdInstalled) {
    TempDir empty;
    ScopedEnv bare_path("PATH", empty.path().string());  // no nvidia-smi; rocm-smi has an absolute path
    ScopedEnv amd("RIGD_FAKE_ROCM_SMI", "one_gpu");
    EXPECT_EQ(gpu_installed_name(machine_), (std::vector<std::string>{"AMD GPU 0"}));
}

}  // namespace
}  // namespace rigd::telemetry
