#pragma once
// Building the dashboard message of one tick from what was read: this machine's telemetry when it stands
// alone, or the node records of the last finished scan on a multi-node master. Pure functions.

#include <vector>

#include "dashboard/records.hpp"
#include "multinode/records.hpp"

namespace rigd::dashboard {

// This machine's telemetry, in the order a tick reads it.
struct MachineReadings {
    std::vector<telemetry::GpuDTO> gpus;
    double gpu_average = 0;  // mean GPU load as the telemetry gives it (2 decimals)
    telemetry::CpuDTO cpu;
    telemetry::RamDTO ram;
    telemetry::SsdDTO ssd;  // the first scratch SSD
    telemetry::NetworkDTO network;
};

// What every dashboard message carries besides the machines' records.
struct TickExtras {
    finetune::ProgressRecord progress;
    bool training_running = false;
    boost::json::object power;
};

// "Device_1", this machine's summary.
DeviceSummary device_summary(const MachineReadings& readings);
DashboardDTO single_machine_dashboard(const MachineReadings& readings, TickExtras extras);

// One node's summary. A report lacking a member gives null in its place rather than failing the whole
// message: one node running another version must not blank the dashboard of the group.
NodeDeviceSummary node_summary(const multinode::Node& node);
// The group's message: records node after node, in list order; `network` is this machine's.
DashboardDTO master_dashboard(const std::vector<multinode::Node>& nodes, telemetry::NetworkDTO network,
                              TickExtras extras);

}  // namespace rigd::dashboard
