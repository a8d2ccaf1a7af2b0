#pragma once
// The one entry point through which the service asks for telemetry and for the host's address and name.
// It keeps nothing but the machine paths it reads through; every operation forwards to one collector and
// passes its result and its errors on unchanged. Every operation BLOCKS (tools, the one-second CPU window):
// call them on the worker pool, never on the event loop. Safe from any thread.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "common/machine_paths.hpp"
#include "telemetry/gpu_records.hpp"
#include "telemetry/host_records.hpp"

namespace rigd::telemetry {

class SystemInfo {
public:
    explicit SystemInfo(const MachinePaths& machine) : machine_(machine) {}

    double gpu_loading_avg() const;
    std::vector<GpuDTO> gpu_loading_state() const;
    std::vector<boost::json::object> gpu_multinode_loading_state() const;
    std::vector<std::string> gpu_installed_name() const;
    CpuDTO cpu_loading_state() const;
    SsdDTO ssd_loading_state() const;
    std::vector<std::string> ssd_installed_name() const;
    RamDTO ram_loading_state() const;
    double ram_total() const;
    NetworkDTO network_info() const;
    IPDTO ip_loading_state() const;
    std::string ip_value() const;
    std::string ip_hostname() const;

private:
    const MachinePaths& machine_;
};

}  // namespace rigd::telemetry
