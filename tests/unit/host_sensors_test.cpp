// The CPU temperature: hardware-monitoring chips of fixture machines, the chips that are not the CPU, and the
// process-wide state that moves a WSL host over to the temperatures received by UDP.

#include "telemetry/sys_sensors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "host_test_fixtures.hpp"
#include "telemetry/host.hpp"
#include "telemetry/wsl_temperature.hpp"

namespace rigd::telemetry {
namespace {

using host_test::eventually;
using host_test::FakeTools;
using host_test::FixtureMachine;

// Chips are read in hwmon order and millidegrees are divided by 1000, so 62500 becomes 62.5. nvme
// and amdgpu read hotter but are skipped as non-CPU chips, so the maximum is taken over k10temp
// alone.
TEST(HostSensors, CpuTemperatureIsTheHighestCpuChipReading) {
    FixtureMachine machine;
    machine.hwmon_chip(0, "k10temp", 62500);
    machine.hwmon_chip(1, "nvme", 70000);
    machine.hwmon_chip(2, "amdgpu", 80000);
    const auto readings = read_temperature_sensors(machine.paths);
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_EQ(readings[1].chip, "nvme");
    EXPECT_EQ(readings[1].current, 70.0);
    EXPECT_EQ(cpu_temperature_from(readings), 62.5);

    // A CPU reading sets is_sensor_ok, which later calls consult.
    SystemDTOState state;
    EXPECT_EQ(get_cpu_temperature(machine.paths, state), 62.5);
    EXPECT_TRUE(state.is_sensor_ok);
}

// Matching ignores case ("AMDGPU", "Nvme") and covers network interfaces. Names that merely
// contain such letters, like "iwlwifi_1" or "r8169_0_500:00", still count as possible CPU chips.
TEST(HostSensors, ChipsThatAreNotTheCpu) {
    for (const char* chip : {"eno1", "enp5s0", "eth0", "nvme", "nvme1", "wlan0", "acpitz", "amdgpu", "AMDGPU",
                             "Nvme"}) {
        EXPECT_TRUE(is_non_cpu_chip(chip)) << chip;
    }
    for (const char* chip : {"k10temp", "coretemp", "zenpower", "nct6798", "iwlwifi_1", "cpu_thermal", "spd5118",
                             "r8169_0_500:00"}) {
        EXPECT_FALSE(is_non_cpu_chip(chip)) << chip;
    }
}

// Only temp*_input files are readings, and an empty input is skipped. A chip with no name is left
// out entirely, so 99000 never appears. The name and inputs may sit under device/, and anything
// outside class/hwmon is ignored. Four readings remain (45, 71, 38, 105), and acpitz's 105 is
// excluded from the CPU maximum of 71.
TEST(HostSensors, EveryInputOfEveryChipUnreadableOnesLeftOut) {
    FixtureMachine machine;
    machine.sys("class/hwmon/hwmon0/name", "coretemp\n");
    machine.sys("class/hwmon/hwmon0/temp1_input", "45000\n");
    machine.sys("class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    machine.sys("class/hwmon/hwmon0/temp2_input", "71000\n");
    machine.sys("class/hwmon/hwmon0/temp2_max", "100000\n");  // a limit, not a reading
    machine.sys("class/hwmon/hwmon0/temp3_input", "\n");      // a sensor that is switched off
    machine.sys("class/hwmon/hwmon1/temp1_input", "99000\n"); // a chip without a name
    machine.sys("class/hwmon/hwmon2/device/name", "it8792\n");  // drivers that keep them under device/
    machine.sys("class/hwmon/hwmon2/device/temp1_input", "38000\n");
    machine.sys("class/hwmon/hwmon3/name", "acpitz\n");
    machine.sys("class/hwmon/hwmon3/temp1_input", "105000\n");
    machine.sys("class/other/temp1_input", "120000\n");

    const auto readings = read_temperature_sensors(machine.paths);
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_EQ(readings[0].label, "Package id 0");
    EXPECT_EQ(readings[0].current, 45.0);
    EXPECT_EQ(readings[1].current, 71.0);
    EXPECT_EQ(readings[2].chip, "it8792");
    EXPECT_EQ(readings[2].current, 38.0);
    EXPECT_EQ(cpu_temperature_from(readings), 71.0);
}

// With only non-CPU chips the result is empty, not 0.
TEST(HostSensors, OnlyNonCpuChipsGiveNoCpuTemperature) {
    FixtureMachine machine;
    machine.hwmon_chip(0, "nvme", 70000);
    machine.hwmon_chip(1, "acpitz", 50000);
    EXPECT_FALSE(cpu_temperature_from(read_temperature_sensors(machine.paths)));
}

// Off WSL, a machine without sensors reads 0 every time. No UDP listener is started and hostname
// is never run.
TEST(HostCpuTemperature, WithoutSensorsAndNotWslEveryReadingIsZero) {
    FakeTools tools;
    FixtureMachine machine;
    SystemDTOState state;
    for (int reading = 0; reading < 3; ++reading) {
        EXPECT_EQ(get_cpu_temperature(machine.paths, state), 0.0);
        EXPECT_FALSE(state.is_sensor_ok);
    }
    std::lock_guard lock(state.listener_mutex);
    EXPECT_FALSE(state.listener);
    EXPECT_EQ(tools.calls_of("hostname"), 0u);
}

// is_sensor_ok, once false, stays false, yet the sensors are still searched on each call, so a
// chip added later is read.
TEST(HostCpuTemperature, SensorsThatAppearLaterAreReadAgainWhenNotWsl) {
    FixtureMachine machine;
    SystemDTOState state;
    EXPECT_EQ(get_cpu_temperature(machine.paths, state), 0.0);
    machine.hwmon_chip(0, "k10temp", 51000);
    EXPECT_EQ(get_cpu_temperature(machine.paths, state), 51.0);
    EXPECT_FALSE(state.is_sensor_ok);  // it never comes back
}

// Sends one UDP datagram from an unbound socket to the receiver on loopback.
void send_datagram(std::uint16_t port, const std::string& text) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    socket.send_to(boost::asio::buffer(text),
                   boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
}

// The sequence matters. The first call gives up on the sensors, and only a later call, with
// is_sensor_ok already false, checks for WSL and starts the receiver.
TEST(HostCpuTemperature, WslHostMovesOverToTheTemperaturesReceivedByUdp) {
    FakeTools tools;  // `hostname -I` answers 127.0.0.1
    FixtureMachine machine;
    machine.make_wsl();
    SystemDTOState state;
    const WslMonitorOptions options{0, std::chrono::milliseconds(1)};

    // The first reading searches the sensors, finds none and gives up on them.
    EXPECT_EQ(get_cpu_temperature(machine.paths, state, options), 0.0);
    EXPECT_FALSE(state.is_sensor_ok);
    {
        std::lock_guard lock(state.listener_mutex);
        EXPECT_FALSE(state.listener);
    }
    // The second asks whether this is WSL, which binds the socket and starts the receiver.
    EXPECT_EQ(get_cpu_temperature(machine.paths, state, options), 0.0);
    // The shared_ptr is copied under the mutex and then used without it while the receiver runs.
    std::shared_ptr<CpuTemperatureReceiver> receiver;
    {
        std::lock_guard lock(state.listener_mutex);
        receiver = state.listener;
    }
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->receiving());

    send_datagram(receiver->local_port(),
                  R"({"cpu": [{"name": "AMD Ryzen 9 7950X", "temperature": 55.0, "status": "OK"}]})");
    // Datagrams are handled asynchronously, so the test waits on the handled count before reading.
    ASSERT_TRUE(eventually([&] { return receiver->datagrams_handled() == 1; }));
    EXPECT_EQ(get_cpu_temperature(machine.paths, state, options), 55.0);

    // This datagram differs from the first only by lacking "status", and the reading stays at 55.
    send_datagram(receiver->local_port(), R"({"cpu": [{"name": "AMD Ryzen 9 7950X", "temperature": 91.0}]})");
    ASSERT_TRUE(eventually([&] { return receiver->datagrams_handled() == 2; }));
    EXPECT_EQ(get_cpu_temperature(machine.paths, state, options), 55.0);

    // Sensors that show up later are not looked at again on a WSL host.
    machine.hwmon_chip(0, "k10temp", 40000);
    // Once on WSL, new hwmon chips are ignored, and hostname has run only once over all these
    // readings.
    EXPECT_EQ(get_cpu_temperature(machine.paths, state, options), 55.0);
    EXPECT_EQ(tools.calls_of("hostname"), 1u);
}

}  // namespace
}  // namespace rigd::telemetry
