// Host readings from fixture machines and tool stand-ins: records, /proc parsers, CPU load arithmetic, memory,
// network, the tools' outputs and the addresses.

#include "telemetry/host.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "host_test_fixtures.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"

namespace rigd::telemetry {
namespace {

using host_test::FakeTools;
using host_test::FixtureMachine;
using host_test::ScopedShowCache;
using test_support::ScopedEnv;

// Works for any record type that `http::to_json` accepts.
std::string json_of(const auto& record) { return json::dump(http::to_json(record)); }

TEST(HostRecords, JsonFormsKeepDeclaredOrderWithTheKindFirst) {
    // Default values are part of the format: `cpu_name` defaults to `"Unknown CPU"` and the `name`
    // fields default to empty.
    EXPECT_EQ(json_of(CpuDTO{}),
              R"({"system_type":"CPU","cpu_name":"Unknown CPU","cpu_loading":0.0,"cpu_temperature":0.0})");
    EXPECT_EQ(json_of(RamDTO{}),
              R"({"system_type":"RAM","ram_name":"","memory_used_percent":0.0,"memory_used_gb":0.0,)"
              R"("memory_total_gb":0.0,"read_bytes_gb":0.0,"write_bytes_gb":0.0})");
    EXPECT_EQ(json_of(SsdDTO{}),
              R"({"system_type":"SSD","name":"","used_percent":0.0,"used_gb":0.0,"total_gb":0.0,)"
              R"("read_bytes_gb":0.0,"write_bytes_gb":0.0})");
    EXPECT_EQ(json_of(NetworkDTO{}), R"({"system_type":"NETWORK","bytes_sent_mb":0.0,"bytes_recv_mb":0.0})");
    IPDTO ip;
    ip.hostname = "workstation";
    ip.ip_addresses = {"192.168.50.23"};
    ip.default_gateway = "Unknown";
    // `ip_addresses` is serialized as a JSON array even when it holds one address.
    EXPECT_EQ(json_of(ip),
              R"({"system_type":"IP","hostname":"workstation","ip_addresses":["192.168.50.23"],)"
              R"("default_gateway":"Unknown"})");
}

// --- CPU load ---

CpuTimes times(double user, double idle, double iowait = 0, double guest = 0, double steal = 0) {
    // Fills only the fields that the load arithmetic cases need; every other field keeps its
    // `CpuTimes` default.
    CpuTimes t;
    t.user = user;
    t.idle = idle;
    t.iowait = iowait;
    t.guest = guest;
    t.steal = steal;
    return t;
}

TEST(HostCpuLoad, BusyShareBetweenTwoSamples) {
    struct Case {
        const char* what;
        CpuTimes before, after;
        double percent;
    };
    // Worked cases (percent = busy delta over total delta). Case 1: user +40, idle +50, iowait
    // +10, so 40/100 = 40. Guest is already counted in user, so 60 busy over 100 is 60. Steal 10
    // plus user 10 over 100 is 20. A zero total gives 0. An idle counter that drops 5 counts as 0,
    // so 10/10 is 100. Then 1/3 is 33.3, 1/16 = 6.25 is 6.2, and 3/16 = 18.75 is 18.8.
    const std::vector<Case> cases = {
        {"idle and I/O wait are not busy", times(100, 800, 50), times(140, 850, 60), 40.0},
        {"guest time is inside user time, not added to the total", times(0, 0, 0, 0), times(60, 40, 0, 20), 60.0},
        {"stolen time is busy", times(0, 0, 0, 0, 0), times(10, 80, 0, 0, 10), 20.0},
        {"no time passed", times(100, 800), times(100, 800), 0.0},
        {"a counter that went backwards counts as nothing", times(100, 800), times(110, 795), 100.0},
        {"one decimal", times(0, 0), times(1, 2), 33.3},
        {"an exact half rounds to even", times(0, 0), times(1, 15), 6.2},
        {"an exact half rounds to even, upwards", times(0, 0), times(3, 13), 18.8},
    };
    // `EXPECT_DOUBLE_EQ` tolerates a few units in the last place, so a percent rounded to one
    // decimal compares equal to its literal.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpu_busy_percent(c.before, c.after), c.percent) << c.what;
}

TEST(HostCpuLoad, ParsesTheCpuLineOfProcStat) {
    // Fields are taken in the /proc/stat order: user, nice, system, idle, iowait, irq, softirq,
    // steal, guest, guest_nice. Only the aggregate `cpu ` line is read; the per-CPU lines and the
    // lines after them are ignored.
    const auto full = parse_cpu_times(
        "cpu  248008 10 105168 173567 1515 7 28667 3175 44 5\ncpu0 116170 0 50832 96835 304 0 14355 1526 0 0\n"
        "intr 123 0 0\nctxt 99\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user, 248008);
    EXPECT_EQ(full->nice, 10);
    EXPECT_EQ(full->idle, 173567);
    EXPECT_EQ(full->iowait, 1515);
    EXPECT_EQ(full->steal, 3175);
    EXPECT_EQ(full->guest, 44);
    EXPECT_EQ(full->guest_nice, 5);

    // A line with only four counters still parses, and the fields it lacks read as zero.
    const auto old_kernel = parse_cpu_times("cpu  10 0 5 85\n");  // before I/O wait was counted
    ASSERT_TRUE(old_kernel);
    EXPECT_EQ(old_kernel->idle, 85);
    EXPECT_EQ(old_kernel->iowait, 0);

    // Without the aggregate line, with a non-numeric field, or on empty input, the parser gives no
    // value instead of partial counters.
    EXPECT_FALSE(parse_cpu_times("cpu0 1 2 3 4 5\n"));  // per-CPU lines only
    EXPECT_FALSE(parse_cpu_times("cpu  1 x 3 4 5\n"));
    EXPECT_FALSE(parse_cpu_times(""));
}

TEST(HostCpuLoad, ReadingFailsWithoutProcStat) {
    FixtureMachine machine;
    // The fixture has no `proc/stat`, so the very first sample fails with `ProcStatsError`. The
    // zero interval keeps the test from sleeping.
    EXPECT_THROW(measure_cpu_loading(machine.paths, std::chrono::milliseconds(0)), ProcStatsError);
}

TEST(HostCpu, RecordOfNameLoadAndTemperature) {
    FakeTools tools;
    FixtureMachine machine;
    machine.proc("stat", "cpu  100 0 50 800 10 0 0 0 0 0\n");
    machine.hwmon_chip(0, "k10temp", 48250);
    SystemDTOState state;
    const CpuDTO cpu = get_cpu_loading_state(machine.paths, state, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(cpu.system_type, SystemType::CPU);
    EXPECT_EQ(cpu.cpu_name, "AMD Ryzen Threadripper PRO 7985WX 64-Cores");
    // Both samples read the same unchanged file, so the deltas are zero and the load is 0.0, not
    // NaN.
    EXPECT_EQ(cpu.cpu_loading, 0.0);  // the fixture's counters stand still
    EXPECT_EQ(cpu.cpu_temperature, 48.25);
}

// --- Names from tools ---

TEST(HostToolOutputs, LabelledValueIsTheTextBetweenTheFirstTwoColons) {
    // A line whose label contains the model-name label gives the text between its first and second
    // colon, trimmed. The Traditional Chinese label of the next case is accepted as well. In
    // `ACME: rev 2` only `ACME` survives the second colon, the first matching line wins even when
    // its label has a prefix, and a listing with no such line gives no value.
    EXPECT_EQ(cpu_name_from_lscpu("Architecture:  x86_64\nModel name:   Intel(R) Xeon(R) Processor  \n"),
              "Intel(R) Xeon(R) Processor");
    EXPECT_EQ(cpu_name_from_lscpu("型號名稱:        AMD EPYC 9654\n"), "AMD EPYC 9654");
    EXPECT_EQ(cpu_name_from_lscpu("Model name: ACME: rev 2\n"), "ACME");
    EXPECT_EQ(cpu_name_from_lscpu("BIOS Model name: first\nModel name: second\n"), "first");  // first line wins
    EXPECT_FALSE(cpu_name_from_lscpu("Architecture: aarch64\nVendor ID: ARM\n"));

    // Only the first `Part Number:` line is read, and its trailing blanks are trimmed.
    EXPECT_EQ(ram_name_from_dmidecode("Memory Device\n\tSize: 32 GB\n\tPart Number: M393A4K40DB3-CWE    \n"
                                      "\tPart Number: other\n"),
              "M393A4K40DB3-CWE");
    EXPECT_FALSE(ram_name_from_dmidecode("# dmidecode 3.3\nSMBIOS 3.5.0 present.\n"));
}

TEST(HostToolOutputs, CpuNameFromLscpu) {
    FakeTools tools;
    // A model line that is missing, or a failing lscpu, falls back to `"Unknown"` rather than
    // raising.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"amd", "AMD Ryzen Threadripper PRO 7985WX 64-Cores"},
        {"intel", "13th Gen Intel(R) Core(TM) i9-13900K"},
        {"zh_tw", "AMD Ryzen Threadripper PRO 7985WX 64-Cores"},
        {"no_model", "Unknown"},
        {"fail", "Unknown"},
    };
    for (const auto& [scenario, name] : cases) {
        ScopedEnv env("RIGD_FAKE_LSCPU", scenario);
        EXPECT_EQ(get_cpu_name(), name) << scenario;
    }
}

TEST(HostToolOutputs, RamNameFromDmidecode) {
    FakeTools tools;
    // The RAM fallback is spelled `"Unknow"`. It covers a listing without a part number as well as
    // the `no_root` scenario.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"two_dimms", "MTC20F2085S1RC48BA1"},
        {"no_part", "Unknow"},
        {"no_root", "Unknow"},
    };
    for (const auto& [scenario, name] : cases) {
        ScopedEnv env("RIGD_FAKE_DMIDECODE", scenario);
        EXPECT_EQ(get_ram_name(), name) << scenario;
    }
}

TEST(HostToolOutputs, MissingToolsGiveTheFallbackNames) {
    // With a PATH holding only an empty folder, no tool can be found, and each getter answers its
    // fallback instead of throwing.
    test_support::TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(get_cpu_name(), "Unknown");
    EXPECT_EQ(get_ram_name(), "Unknow");
    EXPECT_EQ(get_default_gateway(), "Unknown");
}

// --- Memory ---

constexpr std::uint64_t kGiB = 1073741824;

TEST(HostMemory, ParsesMeminfoAndSwapCounters) {
    // `/proc/meminfo` values are in kB and are multiplied by 1024: 67108864 kB is 64 GiB.
    const auto memory = parse_meminfo("MemTotal:       67108864 kB\nMemFree:        16777216 kB\n"
                                      "MemAvailable:   50331648 kB\nBuffers:           23868 kB\n");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->total, 64 * kGiB);
    EXPECT_EQ(memory->available, 48 * kGiB);
    EXPECT_EQ(memory->free, 16 * kGiB);
    // `MemAvailable` is required; without it the parse gives no value.
    EXPECT_FALSE(parse_meminfo("MemTotal: 67108864 kB\nMemFree: 16777216 kB\n"));

    // The swap counters are pages of 4096 bytes: 262144 pages is 1 GiB. A counter that is absent
    // reads as 0.
    const SwapCounters swap = parse_vmstat("pgpgin 5\npswpin 262144\npswpout 3\npgpgout 7\n");
    EXPECT_EQ(swap.swapped_in, kGiB);  // 4 KiB pages
    EXPECT_EQ(swap.swapped_out, 3 * 4096u);
    EXPECT_EQ(parse_vmstat("pgpgin 5\n").swapped_in, 0u);
}

TEST(HostMemory, UsedMemoryFollowsThePageCacheFlagExceptUnderWsl) {
    struct Case {
        bool show_cache, wsl;
        double used_gb, percent;
    };
    // Used memory is total minus available (64 − 48 = 16 GiB, 25%) unless `show_cache` is set.
    // With the flag it is total minus free, 48 GiB or 75%. Under WSL the flag is ignored.
    const std::vector<Case> cases = {
        {false, false, 16.0, 25.0},
        {true, false, 48.0, 75.0},
        {false, true, 16.0, 25.0},
        {true, true, 16.0, 25.0},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        FixtureMachine machine;
        if (c.wsl) machine.make_wsl();
        machine.proc("meminfo", "MemTotal:       67108864 kB\nMemFree:        16777216 kB\n"
                                "MemAvailable:   50331648 kB\n");
        machine.proc("vmstat", "pswpin 262144\npswpout 524288\n");
        // `show_cache` is a process-wide flag, and this object puts its previous value back when
        // the case ends.
        ScopedShowCache flag(c.show_cache);
        const RamDTO ram = get_ram_loading_state(machine.paths);
        const std::string what = "show_cache " + std::to_string(c.show_cache) + ", wsl " + std::to_string(c.wsl);
        EXPECT_EQ(ram.ram_name, "MTC20F2085S1RC48BA1") << what;
        EXPECT_EQ(ram.memory_used_gb, c.used_gb) << what;
        EXPECT_EQ(ram.memory_total_gb, 64.0) << what;
        EXPECT_EQ(ram.memory_used_percent, c.percent) << what;
        // The swap counters become the RAM record's I/O: 262144 pages read is 1 GiB, and 524288
        // pages written is 2 GiB.
        EXPECT_EQ(ram.read_bytes_gb, 1.0) << what;
        EXPECT_EQ(ram.write_bytes_gb, 2.0) << what;
        EXPECT_EQ(get_ram_total(machine.paths), 64.0) << what;
    }
}

TEST(HostMemory, PercentFollowsTheRoundedGigabytes) {
    MemoryCounters memory;
    // 24683540 kB / 1048576 = 23.54 GiB. Used is total minus available, 1749740 kB, which is
    // 1.6687 and rounds to 1.67.
    memory.total = 24683540ull * 1024;       // 23.54 GiB after rounding
    memory.available = 22933800ull * 1024;   // used 1.67 GiB after rounding
    memory.free = 19267192ull * 1024;
    const RamDTO ram = ram_record("x", memory, {}, false);
    EXPECT_EQ(ram.memory_total_gb, 23.54);
    EXPECT_EQ(ram.memory_used_gb, 1.67);
    // round(1.67 / 23.54, 4) * 100, with the floating-point product as it falls
    EXPECT_EQ(json::python_float_repr(ram.memory_used_percent), json::python_float_repr(0.0709 * 100));
}

TEST(HostMemory, WslIsTheKernelVersionSayingMicrosoftOrWsl) {
    // The check does not depend on case: `Microsoft`, `microsoft` and a bare `wsl` in the version
    // text all count.
    EXPECT_TRUE(kernel_version_is_wsl("Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com)"));
    EXPECT_TRUE(kernel_version_is_wsl("Linux version 5.15.153.1-microsoft-standard-WSL2"));
    EXPECT_TRUE(kernel_version_is_wsl("Linux version 6.6.36-custom-wsl"));
    EXPECT_FALSE(kernel_version_is_wsl("Linux version 6.8.0-45-generic (buildd@lcy02-amd64-115)"));
}

TEST(HostMemory, ReadingFailsWhenTheKernelCountersAreMissing) {
    FakeTools tools;
    FixtureMachine machine;
    // A machine without `meminfo` makes the whole RAM reading fail with `ProcStatsError` instead
    // of returning zeros.
    EXPECT_THROW(get_ram_loading_state(machine.paths), ProcStatsError);
    machine.proc("meminfo", "MemTotal: 1024 kB\nMemFree: 512 kB\n");  // no MemAvailable
    machine.proc("vmstat", "pswpin 0\npswpout 0\n");
    // `get_ram_total` refuses a `meminfo` without `MemAvailable` even though it does not report
    // available memory.
    EXPECT_THROW(get_ram_total(machine.paths), ProcStatsError);
}

// --- Network ---

TEST(HostNetwork, SumsEveryInterfaceLoopbackIncluded) {
    // The two header lines are skipped, and the interface name is whatever precedes the colon,
    // with or without a blank after it. Received bytes are the first field and sent bytes the
    // ninth.
    const auto interfaces = parse_net_dev(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo: 1048576 10 0 0 0 0 0 0 1048576 10 0 0 0 0 0 0\n"
        "  eth0:3145728 3570 0 0 0 0 0 0 524288 1982 0 0 0 0 0 0\n");
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces.at("eth0").bytes_recv, 3145728u);
    EXPECT_EQ(interfaces.at("eth0").bytes_sent, 524288u);

    FixtureMachine machine;
    machine.proc("net/dev",
                 "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n"
                 "    lo: 1048576 10 0 0 0 0 0 0 1048576 10 0 0 0 0 0 0\n"
                 "  eth0: 3145728 3570 0 0 0 0 0 0 524288 1982 0 0 0 0 0 0\n"
                 "wlp2s0: 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    const NetworkDTO network = get_network_info(machine.paths);
    // The totals sum all three interfaces, loopback included: 1 MiB + 3 MiB + 1 byte received,
    // divided by 1048576 without rounding. Sent is 1 MiB + 0.5 MiB = 1.5.
    EXPECT_EQ(network.bytes_recv_mb, (1048576 + 3145728 + 1) / 1048576.0);  // not rounded
    EXPECT_EQ(network.bytes_sent_mb, 1.5);
}

TEST(HostDisks, PerDiskCountersInBytes) {
    // Sectors read and written are the third and seventh fields after the name, times 512 bytes. A
    // line as short as the `loop0` one is dropped.
    const auto disks = parse_diskstats(
        " 259       0 nvme0n1 5000 10 2097152 900 7000 20 4194304 1200 0 800 2100 0 0 0 0 0 0\n"
        "   9       0 md0 100 0 1024 0 50 0 2048 0 0 0 0 0 0 0 0\n"
        "   7       0 loop0 0 0 0 0\n");
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks.at("nvme0n1").read_bytes, kGiB);
    EXPECT_EQ(disks.at("nvme0n1").write_bytes, 2 * kGiB);
    EXPECT_EQ(disks.at("md0").read_bytes, 1024u * 512);
}

// --- Addresses ---

TEST(HostAddresses, DefaultGatewayFromIpRoute) {
    // Only a `default via` line yields a gateway, and the first such line wins. A `default dev`
    // route without `via`, or empty output, gives `"Unknown"`.
    EXPECT_EQ(default_gateway_from_ip_route("10.0.0.0/8 dev tun0\ndefault via 10.1.1.1 dev eth0\n"
                                            "default via 10.2.2.2 dev eth1\n"),
              "10.1.1.1");
    EXPECT_EQ(default_gateway_from_ip_route("default dev wg0 scope link\n10.0.0.0/8 dev tun0\n"), "Unknown");
    EXPECT_EQ(default_gateway_from_ip_route(""), "Unknown");

    FakeTools tools;
    // A route table without a default route, or a failing ip tool, both give `"Unknown"`.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"gateway", "192.168.50.1"}, {"no_default", "Unknown"}, {"fail", "Unknown"}};
    for (const auto& [scenario, gateway] : cases) {
        ScopedEnv env("RIGD_FAKE_IP", scenario);
        EXPECT_EQ(get_default_gateway(), gateway) << scenario;
    }
}

TEST(HostAddresses, LocalAddressIsTheSourceTowardsTheTarget) {
    // When the target is the loopback address, the source address chosen for it is the loopback
    // address too.
    EXPECT_EQ(get_IP("127.0.0.1", 9), "127.0.0.1");
}

TEST(HostAddresses, LocalAddressLookupFailsWithoutAnyRoute) {
    // A fresh network namespace has no route at all; the lookup runs in a child that enters one.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(2);
        try {
            get_IP();
            ::_exit(1);
        } catch (const boost::system::system_error& e) {
            ::_exit(e.code().value() == ENETUNREACH ? 0 : 3);
        } catch (...) {
            ::_exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Hosts that forbid unprivileged user and network namespaces cannot run this check, so it is
    // skipped rather than failed.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no unprivileged network namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 3: another error, 4: another exception";
}

TEST(HostAddresses, IpRecordHoldsNameAddressAndGateway) {
    FakeTools tools;
    std::string address;
    // On a host with no route, the record is instead required to fail with the same error.
    try {
        address = get_IP();
    } catch (const boost::system::system_error&) {
        EXPECT_THROW(get_IP_loading_state(), boost::system::system_error);
        return;
    }
    const IPDTO ip = get_IP_loading_state();
    EXPECT_EQ(ip.hostname, get_hostname());
    EXPECT_EQ(ip.ip_addresses, std::vector<std::string>{address});
    EXPECT_EQ(ip.default_gateway, "192.168.50.1");
}

}  // namespace
}  // namespace rigd::telemetry
