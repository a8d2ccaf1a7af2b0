#pragma once
// Where the data flows take their readings from. Every function BLOCKS (tools, the one-second CPU window,
// USB, a node scan of seconds) and is called on the worker pool only. Tests put stand-ins in their place.

#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/settings.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "dashboard/node_scans.hpp"
#include "finetune/log_readers.hpp"

namespace rigd::dashboard {

struct DashboardSources {
    std::function<MachineReadings()> read_machine;
    std::function<telemetry::NetworkDTO()> read_network;  // this machine's, for a master's message
    std::function<finetune::ProgressRecord()> read_progress;
    std::function<boost::json::object()> read_power;
    std::function<std::optional<finetune::LossRecord>()> read_loss;
    NodeScan scan_nodes;
    std::filesystem::path output_dir;  // where the training resource logs go
};

// This machine's telemetry, the training logs, the USB power meter of the service settings and the
// "Get_device_info" node scan. `settings` must outlive the sources. Throws SettingsError when the power
// meter's identifiers in the service settings are not valid.
DashboardSources machine_sources(const Settings& settings);

}  // namespace rigd::dashboard
