#pragma once
// One reading of the machine and of the current fine-tuning run for the metrics, taken through the same sources as
// the dashboard (one power meter for the process), and its metric families.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/dashboard_sources.hpp"
#include "metrics/prometheus_text.hpp"

namespace rigd::metrics {

struct MachineSnapshot {
    std::optional<dashboard::MachineReadings> machine;  // none when the reading failed (said on the diagnostics)
    std::optional<double> power_watts;                   // only when the meter answered
    std::optional<finetune::ProgressRecord> progress;    // only while a run goes
    std::optional<finetune::LossRecord> loss;
    double taken_at = 0;  // seconds since the epoch
};

// Blocking (tools, the one-second CPU window, USB): worker threads only. The training logs are read only while a
// run goes, so a scrape between runs reads no log.
MachineSnapshot take_snapshot(const dashboard::DashboardSources& sources, bool training_running);

std::vector<MetricFamily> machine_families(const MachineSnapshot& snapshot);
// The task flags of the registries, the current run's tokens per second and, from the snapshot, its progress.
std::vector<MetricFamily> task_families(const MachineSnapshot& snapshot);

}  // namespace rigd::metrics
