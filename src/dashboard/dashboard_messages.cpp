/*
 * Builds one tick's DashboardDTO from what was read. single_machine_dashboard turns this machine's
 * typed telemetry records into JSON entries and adds one DeviceSummary. master_dashboard copies
 * each node's report into the message unchanged and reduces each node to a NodeDeviceSummary. Node
 * reports are read through member, which turns any absent member or non-object into JSON null
 * instead of failing. The group's gpu_loading is the mean over all GPUs of all nodes pooled
 * together, not a mean of the nodes' means.
 */
#include "dashboard/dashboard_messages.hpp"

namespace rigd::dashboard {

namespace {

// Returns a reference to one function-local static null value when `record` is not an object or
// has no `name`, so callers never copy and the reference stays valid for the whole program.
const boost::json::value& member(const boost::json::value& record, std::string_view name) {
    static const boost::json::value kMissing;
    if (!record.is_object()) return kMissing;
    const auto found = record.get_object().find(name);
    return found == record.get_object().end() ? kMissing : found->value();
}

// The GPU loads a node reported, in its order; entries without a numeric load are left out.
std::vector<double> gpu_loads(const boost::json::value& gpus) {
    std::vector<double> loads;
    // A missing or non-array GPU list gives no loads, which mean then turns into 0.
    if (!gpus.is_array()) return loads;
    for (const auto& gpu : gpus.get_array()) {
        const auto& load = member(gpu, "gpu_loading");
        // is_number also holds for integers, and to_number<double> converts those, so a load
        // reported as 37 counts as 37.0.
        if (load.is_number()) loads.push_back(load.to_number<double>());
    }
    return loads;
}

double mean(const std::vector<double>& values) {
    // An empty list gives 0 instead of dividing by zero, so a node without GPUs gets GPU 0.
    if (values.empty()) return 0;
    double sum = 0;  // in list order, as the nodes reported them
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

}  // namespace

// The summary carries the full records and also flattened views of them. DRAM is (used, total) and
// NVMeSSD is (total, used, name), each in the declared member order of its struct.
DeviceSummary device_summary(const MachineReadings& readings) {
    DeviceSummary summary;
    summary.GPU = readings.gpu_average;
    summary.GPUs = readings.gpus;
    summary.CPU = readings.cpu.cpu_loading;
    summary.CPUs = readings.cpu;
    summary.memory = readings.ram;
    summary.DRAM = DramUsage{readings.ram.memory_used_gb, readings.ram.memory_total_gb};
    summary.SSD = readings.ssd;
    summary.NVMeSSD = NvmeUsage{readings.ssd.total_gb, readings.ssd.used_gb, readings.ssd.name};
    summary.Net = readings.network;
    return summary;
}

DashboardDTO single_machine_dashboard(const MachineReadings& readings, TickExtras extras) {
    DashboardDTO message;
    message.gpu_loading = readings.gpu_average;
    // Each GPU becomes its own array entry; CPU, SSD and RAM add exactly one entry each.
    for (const auto& gpu : readings.gpus) message.gpu_loading_state.push_back(http::to_json(gpu));
    message.cpu_loading_state.push_back(http::to_json(readings.cpu));
    message.ssd_loading_state.push_back(http::to_json(readings.ssd));
    message.ram_loading_state.push_back(http::to_json(readings.ram));
    message.net_info = readings.network;
    message.percentage_and_time = std::move(extras.progress);
    message.is_training_running = extras.training_running;
    message.power_dict = std::move(extras.power);
    // On a single machine devices_loading always holds exactly one entry.
    message.devices_loading.push_back(http::to_json(device_summary(readings)));
    return message;
}

NodeDeviceSummary node_summary(const multinode::Node& node) {
    NodeDeviceSummary summary;
    summary.deviceName = node.deviceName;
    summary.GPU = mean(gpu_loads(node.GPUs));
    // The CPU value is copied as the node reported it, so it may be a non-number or null.
    summary.CPU = member(node.CPUs, "cpu_loading");
    summary.DRAM = {{"usage", member(node.memory, "memory_used_gb")},
                    {"total", member(node.memory, "memory_total_gb")}};
    summary.NVMeSSD = {{"total", member(node.SSD, "total_gb")},
                       {"usage", member(node.SSD, "used_gb")},
                       {"name", member(node.SSD, "name")}};
    return summary;
}

DashboardDTO master_dashboard(const std::vector<multinode::Node>& nodes, telemetry::NetworkDTO network,
                              TickExtras extras) {
    DashboardDTO message;
    std::vector<double> all_loads;
    for (const auto& node : nodes) {
        // Loads are pooled across nodes. With node A at 10 and 20 and node B at 90, the mean is
        // (10+20+90)/3 = 40, not the 52.5 a mean of node means would give.
        for (double load : gpu_loads(node.GPUs)) all_loads.push_back(load);
        if (node.GPUs.is_array()) {
            // GPU records are appended flat, so gpu_loading_state does not show which node a GPU
            // belongs to.
            for (const auto& gpu : node.GPUs.get_array()) message.gpu_loading_state.push_back(gpu);
        }
        // Exactly one entry per node is added here, even when it is null, so these three arrays
        // line up with devices_loading in node order.
        message.cpu_loading_state.push_back(node.CPUs);
        message.ssd_loading_state.push_back(node.SSD);
        message.ram_loading_state.push_back(node.memory);
        message.devices_loading.push_back(http::to_json(node_summary(node)));
    }
    // With no nodes yet, because the first scan has not finished, gpu_loading is 0 and every array
    // is empty.
    message.gpu_loading = mean(all_loads);
    message.net_info = network;
    message.percentage_and_time = std::move(extras.progress);
    message.is_training_running = extras.training_running;
    message.power_dict = std::move(extras.power);
    return message;
}

}  // namespace rigd::dashboard
