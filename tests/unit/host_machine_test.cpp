// The readings on this machine's real /proc and /sys, checked against the same sources read independently.
// Nothing is assumed about sensors, disks or tools being present.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "telemetry/host.hpp"
#include "telemetry/host_tools.hpp"
#include "telemetry/scratch_ssd.hpp"
#include "telemetry/sys_sensors.hpp"

namespace rigd::telemetry {
namespace {

const MachinePaths kMachine{};

// The value of one "Name: value" line of a /proc file, read without the code under test.
std::uint64_t proc_value(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string key; in >> key;) {
        std::uint64_t value = 0;
        if (key == name && (in >> value)) return value;
        std::string rest;
        std::getline(in, rest);
    }
    ADD_FAILURE() << name << " not in " << file;
    return 0;
}

TEST(HostMachine, MemoryTotalIsMemTotal) {
    const double mem_total_gb = static_cast<double>(proc_value("/proc/meminfo", "MemTotal:")) * 1024 / 1073741824.0;
    EXPECT_NEAR(get_ram_total(kMachine), mem_total_gb, 0.005 + 1e-9);

    const RamDTO ram = get_ram_loading_state(kMachine);
    EXPECT_FALSE(ram.ram_name.empty());
    EXPECT_EQ(ram.memory_total_gb, get_ram_total(kMachine));
    EXPECT_GE(ram.memory_used_gb, 0.0);
    EXPECT_LE(ram.memory_used_gb, ram.memory_total_gb);
    EXPECT_GE(ram.memory_used_percent, 0.0);
    EXPECT_LE(ram.memory_used_percent, 100.0);
    // Swap counters only grow; the reading comes after this sample.
    EXPECT_GE(ram.read_bytes_gb * 1073741824.0, static_cast<double>(proc_value("/proc/vmstat", "pswpin")) * 4096 - 1);
}

TEST(HostMachine, CpuReadingWithinItsRanges) {
    SystemDTOState state;
    const CpuDTO cpu = get_cpu_loading_state(kMachine, state, WslMonitorOptions{0, std::chrono::milliseconds(1)});
    EXPECT_FALSE(cpu.cpu_name.empty());
    EXPECT_GE(cpu.cpu_loading, 0.0);
    EXPECT_LE(cpu.cpu_loading, 100.0);
    EXPECT_GE(cpu.cpu_temperature, 0.0);
    // The sensors are given up on exactly when they offer no CPU reading.
    EXPECT_EQ(state.is_sensor_ok.load(), cpu_temperature_from(read_temperature_sensors(kMachine)).has_value());
}

TEST(HostMachine, LoopbackIsAmongTheInterfacesAndInTheTotal) {
    const auto interfaces = read_interface_counters(kMachine);
    ASSERT_TRUE(interfaces.contains("lo"));
    const NetworkDTO network = get_network_info(kMachine);
    EXPECT_GE(network.bytes_recv_mb, static_cast<double>(interfaces.at("lo").bytes_recv) / 1048576.0);
    EXPECT_GE(network.bytes_sent_mb, static_cast<double>(interfaces.at("lo").bytes_sent) / 1048576.0);
}

TEST(HostMachine, DiskCountersAndSensorsReadWithoutFailing) {
    for (const auto& [name, counters] : read_disk_counters(kMachine)) EXPECT_FALSE(name.empty());
    for (const auto& reading : read_temperature_sensors(kMachine)) EXPECT_FALSE(reading.chip.empty());
}

TEST(HostMachine, HostNameAndLocalAddress) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(get_hostname(), name);
    EXPECT_EQ(get_IP("127.0.0.1", 80), "127.0.0.1");
}

TEST(HostMachine, ScratchListingAlwaysHasARecord) {
    try {
        const auto list = get_ssd_list(kMachine);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(get_ssd_num(kMachine), list.size());
    } catch (const ToolError& e) {
        GTEST_SKIP() << "lsblk does not answer here: " << e.what();
    }
}

}  // namespace
}  // namespace rigd::telemetry
