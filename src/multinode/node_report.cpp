/*
 * Fills a node report with live readings of the local machine.
 */
#include "multinode/node_report.hpp"

#include "multinode/interface_name.hpp"
#include "multinode/ssh_keys.hpp"
#include "telemetry/system_info.hpp"

namespace rigd::multinode {

NodeReport read_node_report(const MachinePaths& machine) {
    const telemetry::SystemInfo info(machine);
    NodeReport report;
    report.username = service_account().login_name;
    report.device_name = info.ip_hostname();
    report.address = info.ip_value();
    // The interface lookup needs the address, so it comes after it; an exception from any reading
    // reaches the caller.
    report.interface = check_port(report.address);
    report.cpu = info.cpu_loading_state();
    report.gpus = info.gpu_loading_state();
    report.ssd = info.ssd_loading_state();
    report.memory = info.ram_loading_state();
    return report;
}

}  // namespace rigd::multinode
