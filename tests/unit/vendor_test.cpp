/*
 * Tests VendorInfo's GPU vendor detection in two layers. The first layer covers the pure text
 * steps: the WSL kernel check, Windows controller names, byte-pair conversion, and lspci listing
 * and dump parsing. The second runs gpu_nvidia_or_amd end to end with tests/fakes placed first on
 * PATH, choosing each scenario through an environment variable. The executables there append their
 * argv as one JSON array per line to the file named by RIGD_FAKE_LOG, and the tests read this back
 * to check which commands ran, in what order and how often. MachinePaths points proc_version at a
 * temporary file, so the file's kernel text decides between the WSL branch and the lspci branch.
 */
#include "telemetry/vendor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace rigd::telemetry {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Prepended to PATH by VendorOnFakes; its lspci path is also argv[0] in every expected lspci call.
const fs::path kFakes = fs::path(RIGD_SOURCE_DIR) / "tests" / "fakes";

// Ordinary distribution kernel text, which must not count as WSL; the fixture's default
// proc_version content.
const std::string kUbuntuKernel =
    "Linux version 6.8.0-49-generic (buildd@lcy02-amd64-103) (x86_64-linux-gnu-gcc-13 (Ubuntu 13.2.0-23ubuntu4) "
    "13.2.0, GNU ld (GNU Binutils for Ubuntu) 2.42) #49-Ubuntu SMP PREEMPT_DYNAMIC Mon Nov  4 02:06:24 UTC 2024\n";
// Contains both "microsoft" and "WSL2", so it selects the Windows-side query in the WSL tests.
const std::string kWslKernel =
    "Linux version 5.15.167.4-microsoft-standard-WSL2 (root@f9c826d3017f) (gcc (GCC) 11.2.0, GNU ld (GNU Binutils) "
    "2.37) #1 SMP Tue Nov 5 00:21:55 UTC 2024\n";

// ---------------------------------------------------------------------------------------------------------
// Pure steps

TEST(VendorSteps, WslKernelTest) {
    // Detection ignores case: "Microsoft", "microsoft" and a bare lowercase "wsl" each suffice,
    // and so does the older "4.4.0-…-Microsoft" form.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kWslKernel, true},
        {"Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com) (gcc version 5.4.0 (GCC) )", true},
        {"linux version 5.10-wsl", true},
        {kUbuntuKernel, false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(VendorInfo::is_wsl_kernel(text), expected);
    }
}

TEST(VendorSteps, WindowsControllerNames) {
    // Names arrive CRLF-separated as Windows prints them; a line naming neither vendor is skipped
    // rather than deciding.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Intel(R) UHD Graphics 770\r\nNVIDIA GeForce RTX 4090", "NVIDIA"},
        {"AMD Radeon RX 7900 XTX", "AMD"},
        {"AMD Radeon(TM) Graphics\r\nNVIDIA GeForce RTX 4070", "NVIDIA"},  // NVIDIA is asked first
        {"Intel(R) UHD Graphics 770", "Unknown"},
        {"nvidia geforce (lower case)", "Unknown"},  // the test is case-sensitive
        {"", "Unknown"},
    };
    for (const auto& [names, expected] : cases) {
        SCOPED_TRACE(names);
        EXPECT_EQ(VendorInfo::vendor_from_windows_names(names), expected);
    }
}

TEST(VendorSteps, ConvertInput) {
    // Two space-separated bytes are swapped into four hex digits, e.g. "de 10" becomes "10de";
    // exactly two tokens are required, so one, three or none give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"de 10", "10de"},    {"02 10", "1002"},          {"86 80", "8086"},
        {"de", std::nullopt}, {"de 10 84", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(VendorInfo::convert_input(text), expected);
    }
}

TEST(VendorSteps, ControllersMatchTheVgaClassAtTheLineStart) {
    const std::string listing =
        "00:00.0 Host bridge: Intel Corporation Device 4668 (rev 02)\n"
        "00:02.0 VGA compatible controller: Intel Corporation AlderLake-S GT1 (rev 0c)\n"
        "01:00.0 VGA compatible controller: NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)\n"
        "17:00.0 3D controller: NVIDIA Corporation GA100 [A100 PCIe 80GB] (rev a1)\n"
        "18:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Aldebaran/MI200 [Instinct MI210]\n"
        " 19:00.0 VGA compatible controller: indented, so not at the start\n"
        "0000:1a:00.0 VGA compatible controller: with a domain\n";
    // Only lines that begin with a slot and then "VGA compatible controller" count, so the 3D and
    // Display controller lines and the indented line drop out; a domain-prefixed slot is kept
    // whole, and listing order is preserved.
    EXPECT_EQ(VendorInfo::controllers_in(listing, VendorInfo::VGA_PATTERN),
              (std::vector<std::string>{"00:02.0", "01:00.0", "0000:1a:00.0"}));
    EXPECT_TRUE(VendorInfo::controllers_in("", VendorInfo::VGA_PATTERN).empty());

    // A line far longer than a device's is passed over (the regular expression would overflow the stack on it).
    const std::string long_line = std::string(64 * 1024, 'a') + " VGA compatible controller: x\n";
    // Prepending the overlong line must leave the result identical, so skipping it cannot disturb
    // parsing of the lines after it.
    EXPECT_EQ(VendorInfo::controllers_in(long_line + listing, VendorInfo::VGA_PATTERN),
              (std::vector<std::string>{"00:02.0", "01:00.0", "0000:1a:00.0"}));
}

TEST(VendorSteps, DeviceIdIsTheFirstTwoBytesOfTheOffsetZeroLine) {
    const std::string dump =
        "01:00.0 VGA compatible controller: NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1) (prog-if 00 [VGA "
        "controller])\n"
        "\tRegion 0: Memory at fb000000 (32-bit, non-prefetchable) [size=16M]\n"
        "00: de 10 84 26 07 04 10 00 a1 00 00 03 00 00 80 00\n"
        "10: 00 00 00 fb 0c 00 00 00 20 00 00 00 0c 00 00 00\n";
    // Only the "00:" row with a full 16 bytes yields its first two bytes, as printed with a space
    // between them; this is the input convert_input expects.
    EXPECT_EQ(VendorInfo::device_id_in(dump), "de 10");
    // Output without a hex dump yields the empty string, not an error.
    EXPECT_EQ(VendorInfo::device_id_in("01:00.0 VGA compatible controller: no dump\n"), "");
    // Fewer than 16 bytes on the line: no match.
    EXPECT_EQ(VendorInfo::device_id_in("00: de 10 84 26 07 04 10 00 a1 00 00 03 00 00 80\n"), "");
    // Upper-case hexadecimal does not match the pattern.
    EXPECT_EQ(VendorInfo::device_id_in("00: DE 10 84 26 07 04 10 00 A1 00 00 03 00 00 80 00\n"), "");
}

// ---------------------------------------------------------------------------------------------------------
// The real answer against the stand-ins in tests/fakes

class VendorOnFakes : public ::testing::Test {
protected:
    // PATH falls back to empty when unset so that kFakes alone is still searched first; tmp_ is
    // declared before log_, so its path exists when log_ is built.
    VendorOnFakes()
        : path_("PATH", kFakes.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")),
          log_("RIGD_FAKE_LOG", (tmp_.path() / "argv.jsonl").string()) {
        // A non-WSL kernel by default, so gpu_nvidia_or_amd takes the lspci branch unless a test
        // rewrites this file.
        machine_.proc_version = tmp_.write("proc_version", kUbuntuKernel);
        machine_.wsl_exe = kFakes / "wsl.exe";
    }

    // Parses one JSON value per logged line; if nothing ran, the file never exists, the stream
    // fails at once and the result is empty.
    std::vector<boost::json::value> logged_calls() const {
        std::vector<boost::json::value> calls;
        std::ifstream log(tmp_.path() / "argv.jsonl");
        for (std::string line; std::getline(log, line);) calls.push_back(test_support::parse_json(line));
        return calls;
    }

    // Builds the argv array expected in the log: the full path of the lspci in tests/fakes,
    // followed by the given arguments.
    static boost::json::value lspci_call(const std::vector<std::string>& args) {
        boost::json::array call{boost::json::string((kFakes / "lspci").string())};
        for (const auto& arg : args) call.push_back(boost::json::string(arg));
        return call;
    }

    TempDir tmp_;
    ScopedEnv path_;
    ScopedEnv log_;
    // Tests adjust these paths before constructing VendorInfo, which takes them at construction.
    MachinePaths machine_;
};

TEST_F(VendorOnFakes, LspciScenarios) {
    // Scenario names select the lspci output; the expectations show that 8086 never decides, while
    // NVIDIA or AMD in the first slot that decides is final.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nvidia", "NVIDIA"},
        {"amd", "AMD"},
        {"intel_then_nvidia", "NVIDIA"},  // Intel's 8086 decides nothing; the next slot does
        {"amd_igpu_then_nvidia", "AMD"},  // the first slot that decides wins
        {"intel_only", "Unknown"},
        {"server", "Unknown"},       // ASPEED VGA (1a03); the A100s are 3D controllers
        {"other_class", "Unknown"},  // GPUs under another display class only
        {"none", "Unknown"},
    };
    for (const auto& [scenario, expected] : cases) {
        SCOPED_TRACE(scenario);
        ScopedEnv lspci("RIGD_FAKE_LSPCI", scenario);
        // A fresh VendorInfo each iteration, because a reused instance would answer from its
        // cached lspci output.
        EXPECT_EQ(VendorInfo(machine_).gpu_nvidia_or_amd(), expected);
    }
}

TEST_F(VendorOnFakes, RunsPlainLspciThenOneDumpPerVgaSlotUntilOneDecides) {
    ScopedEnv lspci("RIGD_FAKE_LSPCI", "intel_then_nvidia");
    VendorInfo vendor(machine_);
    EXPECT_EQ(vendor.gpu_nvidia_or_amd(), "NVIDIA");
    // Sequence traced: a plain listing finds slots 00:02.0 and 01:00.0; the dump of 00:02.0 shows
    // Intel and decides nothing, and the dump of 01:00.0 decides, so no third dump follows.
    EXPECT_EQ(logged_calls(), (std::vector<boost::json::value>{
                                  lspci_call({}),
                                  lspci_call({"-v", "-s", "00:02.0", "-xxxvvv"}),
                                  lspci_call({"-v", "-s", "01:00.0", "-xxxvvv"}),
                              }));
    // The count includes the plain listing: one listing plus two dumps.
    EXPECT_EQ(vendor.lspci_runs(), 3u);
}

TEST_F(VendorOnFakes, TheLspciCacheBelongsToTheInstance) {
    ScopedEnv lspci("RIGD_FAKE_LSPCI", "nvidia");
    VendorInfo vendor(machine_);
    EXPECT_EQ(vendor.gpu_nvidia_or_amd(), "NVIDIA");
    // Two runs for "nvidia": the listing plus one dump of the first VGA slot, which decides.
    EXPECT_EQ(logged_calls().size(), 2u);

    // The same instance answers again without running anything.
    EXPECT_EQ(vendor.gpu_nvidia_or_amd(), "NVIDIA");
    EXPECT_EQ(vendor.lspci_runs(), 2u);
    EXPECT_EQ(logged_calls().size(), 2u);

    // A fresh instance asks the machine again.
    VendorInfo fresh(machine_);
    EXPECT_EQ(fresh.gpu_nvidia_or_amd(), "NVIDIA");
    // The new instance repeats the same two runs, bringing the shared log to four lines.
    EXPECT_EQ(logged_calls().size(), 4u);
}

TEST_F(VendorOnFakes, FailingLspciPrintsItsDiagnosticOnceAndAnswersUnknown) {
    ScopedEnv lspci("RIGD_FAKE_LSPCI", "fail");
    VendorInfo vendor(machine_);
    testing::internal::CaptureStdout();
    const std::string first = vendor.gpu_nvidia_or_amd();
    const std::string second = vendor.gpu_nvidia_or_amd();  // cached empty output: no second run, no print
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, "Unknown");
    EXPECT_EQ(second, "Unknown");
    // The diagnostic is the command's failure line, then its output, then an extra newline; it
    // appears once because the second call reuses the cached empty output.
    EXPECT_EQ(printed, "Command 'lspci' failed with return code 1\npcilib: Cannot open /sys/bus/pci/devices\n\n");
    // Only the failing listing ran; with no slots found, no dump was attempted.
    EXPECT_EQ(logged_calls().size(), 1u);
    // The failed listing is cached as the empty string under the empty argument list.
    EXPECT_EQ(vendor._run_lspci({}), "");
}

TEST_F(VendorOnFakes, NoLspciAnswersUnknownSilently) {
    TempDir empty;
    // With a PATH holding no lspci, the command is not found; unlike a failing command, this
    // prints nothing.
    ScopedEnv bare_path("PATH", empty.path().string());
    testing::internal::CaptureStdout();
    EXPECT_EQ(VendorInfo(machine_).gpu_nvidia_or_amd(), "Unknown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(VendorOnFakes, MissingProcVersionIsNotWsl) {
    // An unreadable proc_version counts as not WSL, so detection falls through to lspci.
    machine_.proc_version = tmp_.path() / "absent";
    ScopedEnv lspci("RIGD_FAKE_LSPCI", "amd");
    EXPECT_EQ(VendorInfo(machine_).gpu_nvidia_or_amd(), "AMD");
}

TEST_F(VendorOnFakes, UnderWslAsksTheWindowsSideAndNeverLspci) {
    machine_.proc_version = tmp_.write("proc_version_wsl", kWslKernel);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nvidia", "NVIDIA"}, {"amd", "AMD"}, {"neither", "Unknown"}};
    for (const auto& [scenario, expected] : cases) {
        SCOPED_TRACE(scenario);
        ScopedEnv wsl("RIGD_FAKE_WSL_EXE", scenario);
        EXPECT_EQ(VendorInfo(machine_).gpu_nvidia_or_amd(), expected);
    }
    const auto calls = logged_calls();
    ASSERT_EQ(calls.size(), 3u);
    // Only the first call's argv is checked: wsl.exe from MachinePaths, then powershell.exe and
    // the WMI query; three lines for three instances means no lspci ran.
    EXPECT_EQ(calls[0],
              (boost::json::array{boost::json::string((kFakes / "wsl.exe").string()), "powershell.exe",
                                  "Get-WmiObject Win32_VideoController | Select-Object -ExpandProperty Name"}));
}

TEST_F(VendorOnFakes, UnderWslAFailingCommandPrintsItsOutputAndAnswersUnknown) {
    machine_.proc_version = tmp_.write("proc_version_wsl", kWslKernel);
    ScopedEnv wsl("RIGD_FAKE_WSL_EXE", "fail");
    testing::internal::CaptureStdout();
    EXPECT_EQ(VendorInfo(machine_).gpu_nvidia_or_amd(), "Unknown");
    // Standard error is merged into the output that the diagnostic shows.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error detecting GPU in WSL: Get-WmiObject : Access denied\r\nAt line:1 char:1\r\n"
              "+ Get-WmiObject Win32_VideoController | Select-Object -ExpandProperty Name\n");
}

TEST_F(VendorOnFakes, UnderWslAMissingWslExeAnswersUnknown) {
    machine_.proc_version = tmp_.write("proc_version_wsl", kWslKernel);
    machine_.wsl_exe = tmp_.path() / "no-wsl.exe";
    EXPECT_EQ(VendorInfo(machine_).gpu_nvidia_or_amd(), "Unknown");
    // An empty log means no executable at the missing path ran, and lspci was not used as a
    // fallback.
    EXPECT_TRUE(logged_calls().empty());
}

}  // namespace
}  // namespace rigd::telemetry
