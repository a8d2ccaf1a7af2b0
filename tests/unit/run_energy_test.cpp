/*
 * Tests energy accumulation from power readings and the parsing of two GPU tools' text output into
 * total watts. The integrator adds trapezoids between consecutive readings and reports watt-hours;
 * the parsers return the summed power, or nothing when no GPU value can be read.
 */
#include <gtest/gtest.h>

#include "metrics/run_energy.hpp"
#include "telemetry/gpu_power.hpp"

namespace rigd::metrics {
namespace {

// Worked cases: the ramp averages 100 W over half an hour, 50 Wh; the uneven case covers 10 s to
// 19 s at 400 W, 9 s giving 1 Wh; the last case's times never move forward, so it adds 0.
TEST(RunEnergy, TrapezoidsBetweenReadings) {
    struct Case {
        std::vector<std::pair<double, double>> readings;  // watts, seconds
        double watt_hours;
    };
    const std::vector<Case> cases = {
        {{{100, 0}, {100, 3600}}, 100},                        // a steady 100 W for an hour
        {{{0, 0}, {200, 1800}}, 50},                           // a ramp: the mean times the time
        {{{400, 10}, {400, 11}, {400, 13}, {400, 19}}, 400 * 9 / 3600.0},  // uneven intervals
        {{{300, 0}}, 0},                                       // one reading measures no time yet
        {{{100, 5}, {500, 5}, {100, 4}}, 0},                   // time that does not go forward adds nothing
    };
    for (const auto& c : cases) {
        EnergyIntegrator energy;
        for (const auto& [watts, seconds] : c.readings) energy.add(watts, seconds);
        EXPECT_NEAR(energy.watt_hours(), c.watt_hours, 1e-9) << c.readings.size();
    }
}

TEST(RunEnergy, GpuPowerFromEitherTool) {
    // Per-GPU lines are summed, 150.25 + 249.75 = 400, and a "[N/A]" line is skipped rather than
    // failing the whole reading.
    EXPECT_EQ(telemetry::parse_nvidia_power("150.25\n249.75\n"), 400.0);
    EXPECT_EQ(telemetry::parse_nvidia_power("120.00\n[N/A]\n"), 120.0);
    EXPECT_EQ(telemetry::parse_nvidia_power("No devices were found\n"), std::nullopt);
    const char* rocm =
        "============================ ROCm System Management Interface ============================\n"
        "================================== Power Consumption ==================================\n"
        "GPU[0]\t\t: Average Graphics Package Power (W): 35.0\n"
        "GPU[0]\t\t: Current Socket Graphics Package Power (W): 36.0\n"
        "GPU[1]\t\t: Current Socket Graphics Package Power (W): 210.5\n"
        "================================== End of ROCm SMI Log ==================================\n";
    // One reading per GPU: GPU[0]'s 35.0 rather than its 36.0, plus GPU[1]'s 210.5, gives 245.5; a
    // lone N/A gives no value at all.
    EXPECT_EQ(telemetry::parse_rocm_power(rocm), 245.5);
    EXPECT_EQ(telemetry::parse_rocm_power("GPU[0]\t\t: Average Graphics Package Power (W): N/A\n"), std::nullopt);
}

}  // namespace
}  // namespace rigd::metrics
