/*
 * SystemInfo passes each reading on to the telemetry free function of the same kind, along with
 * the MachinePaths it stores; these methods add no caching or state. The SSD model list and the
 * three IP readings take no machine argument. Readings such as ssd_loading_state run external
 * tools and block until those tools end.
 */
#include "telemetry/system_info.hpp"

#include "telemetry/gpu.hpp"
#include "telemetry/host.hpp"
#include "telemetry/scratch_ssd.hpp"

namespace rigd::telemetry {

double SystemInfo::gpu_loading_avg() const { return gpu_loading_average(machine_); }
std::vector<GpuDTO> SystemInfo::gpu_loading_state() const { return get_gpu_loading_state(machine_); }
std::vector<boost::json::object> SystemInfo::gpu_multinode_loading_state() const {
    return get_gpu_multinode_loading_state(machine_);
}
std::vector<std::string> SystemInfo::gpu_installed_name() const { return telemetry::gpu_installed_name(machine_); }
CpuDTO SystemInfo::cpu_loading_state() const { return get_cpu_loading_state(machine_); }
SsdDTO SystemInfo::ssd_loading_state() const { return get_ssd_loading_state(machine_); }
std::vector<std::string> SystemInfo::ssd_installed_name() const { return get_installed_ssd_name(); }
RamDTO SystemInfo::ram_loading_state() const { return get_ram_loading_state(machine_); }
double SystemInfo::ram_total() const { return get_ram_total(machine_); }
NetworkDTO SystemInfo::network_info() const { return get_network_info(machine_); }
IPDTO SystemInfo::ip_loading_state() const { return get_IP_loading_state(); }
std::string SystemInfo::ip_value() const { return get_IP(); }
std::string SystemInfo::ip_hostname() const { return get_hostname(); }

}  // namespace rigd::telemetry
