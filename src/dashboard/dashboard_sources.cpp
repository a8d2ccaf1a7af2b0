/*
 * Connects the DashboardSources callbacks to this machine's real readers. One SystemInfo and one
 * PowerMeter are created here and held by shared_ptrs captured by value, so they live as long as
 * any copy of the callbacks. `settings` is captured by reference.
 */
#include "dashboard/dashboard_sources.hpp"

#include <memory>

#include "multinode/scan_entry.hpp"
#include "telemetry/power_meter.hpp"
#include "telemetry/system_info.hpp"

namespace rigd::dashboard {

DashboardSources machine_sources(const Settings& settings) {
    DashboardSources sources;
    auto info = std::make_shared<telemetry::SystemInfo>(settings.machine());
    // read_machine and read_network share the one SystemInfo instance.
    sources.read_machine = [info] {
        MachineReadings readings;
        readings.gpus = info->gpu_loading_state();
        readings.gpu_average = info->gpu_loading_avg();
        readings.cpu = info->cpu_loading_state();
        readings.ram = info->ram_loading_state();
        readings.ssd = info->ssd_loading_state();
        readings.network = info->network_info();
        return readings;
    };
    sources.read_network = [info] { return info->network_info(); };
    sources.read_progress = [&settings] { return finetune::get_percentage_and_time(settings); };
    // The meter is built right away, when the sources are built, not when the first power reading
    // is taken.
    auto meter = std::make_shared<telemetry::PowerMeter>(
        telemetry::PowerMeterSettings::from_settings(settings.load_service_config()));
    sources.read_power = [meter] { return meter->get_power_watt().to_json(); };
    sources.read_loss = [&settings] { return finetune::get_loss(settings); };
    sources.scan_nodes = [&settings] { return multinode::scan_node_fun(settings, "Get_device_info"); };
    sources.output_dir = settings.load_finetune_path("default_output_path").value();
    return sources;
}

}  // namespace rigd::dashboard
