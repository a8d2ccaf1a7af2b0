#pragma once
// The energy a fine-tuning run costs: while a run of either kind goes, the machine's power draw (the USB power meter
// when it answers, else what the GPUs report drawing) is read every interval and integrated over time into
// watt-hours. The running total goes into the run's resource log and the metrics; when the run ends it is kept in
// energy.json in the run's folder.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dashboard/dashboard_sources.hpp"

namespace rigd::metrics {

// The area under the readings (trapezoids between consecutive readings), in watt-hours.
class EnergyIntegrator {
public:
    void add(double watts, double seconds);
    double watt_hours() const { return joules_ / 3600.0; }

private:
    std::optional<std::pair<double, double>> last_;  // watts, seconds
    double joules_ = 0;
};

struct PowerSample {
    double watts = 0;
    std::string source;  // "power_meter" or "gpu"
};

// The current (or last) run's energy, process-wide; safe from any thread.
class RunEnergy {
public:
    RunEnergy() = delete;
    static double watt_hours();
    static std::string source();  // of the last reading; "" before any
    static void set(double watt_hours, std::string source);
};

// The power meter's reading when it answered, else the GPUs' draw; none when neither gives a number. Blocking.
std::optional<PowerSample> read_power(const dashboard::DashboardSources& sources, const MachinePaths& machine);

// Runs for the life of the service on the loop: starts measuring when a run begins, ends and writes
// <run folder>/energy.json when it ends. The reader is called on the worker pool.
boost::asio::awaitable<void> watch_run_energy(boost::asio::thread_pool& workers,
                                              std::function<std::optional<PowerSample>()> read,
                                              std::chrono::milliseconds interval);

}  // namespace rigd::metrics
