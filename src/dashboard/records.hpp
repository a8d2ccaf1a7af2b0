#pragma once
// The WebSocket messages, declared once: parsing of what clients send and the JSON form of what the service
// sends (members in declared order) both come from these declarations. Every message begins with "uuid",
// "timestamp" and "type"; outgoing messages get a fresh version-4 UUID and the local time they were built.
// Plain values.

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/messages.hpp"
#include "finetune/log_readers.hpp"
#include "http/records.hpp"
#include "telemetry/gpu_records.hpp"
#include "telemetry/host_records.hpp"

namespace rigd::dashboard {

enum class MessageType { DASHBOARD, TRAININGLOG, ACTION, TRAININGLOSS };
BOOST_DESCRIBE_ENUM(MessageType, DASHBOARD, TRAININGLOG, ACTION, TRAININGLOSS)

// The two actions that switch a flow; any other action text is accepted and changes nothing.
inline constexpr std::string_view kDashboardFlowAction = "DASHBOARD_DATA_FLOW";
inline constexpr std::string_view kTrainingLossFlowAction = "TRAININGLOSS_DATA_FLOW";

// Client to service. "uuid" and "timestamp" may be left out; when sent they must be a version-4 UUID and a
// date-time (checked by parse_action_message, which the member types alone cannot express).
struct ActionMessageDTO {
    http::Defaulted<std::string> uuid;
    http::Defaulted<std::string> timestamp;
    MessageType type = MessageType::ACTION;
    std::string action;
    bool enabled = false;
    std::optional<long long> frequency;  // seconds between two messages of the flow
};
BOOST_DESCRIBE_STRUCT(ActionMessageDTO, (), (uuid, timestamp, type, action, enabled, frequency))

struct DramUsage {
    double usage = 0;  // memory_used_gb
    double total = 0;  // memory_total_gb
};
BOOST_DESCRIBE_STRUCT(DramUsage, (), (usage, total))

struct NvmeUsage {
    double total = 0;  // total_gb
    double usage = 0;  // used_gb
    std::string name;
};
BOOST_DESCRIBE_STRUCT(NvmeUsage, (), (total, usage, name))

// This machine in "devices_loading" when it is not a multi-node master.
struct DeviceSummary {
    std::string deviceName = "Device_1";
    double GPU = 0;  // mean GPU load
    std::vector<telemetry::GpuDTO> GPUs;
    double CPU = 0;  // the CPU record's cpu_loading
    telemetry::CpuDTO CPUs;
    telemetry::RamDTO memory;
    DramUsage DRAM;
    telemetry::SsdDTO SSD;
    NvmeUsage NVMeSSD;
    telemetry::NetworkDTO Net;
};
BOOST_DESCRIBE_STRUCT(DeviceSummary, (), (deviceName, GPU, GPUs, CPU, CPUs, memory, DRAM, SSD, NVMeSSD, Net))

// One node in "devices_loading" on a multi-node master. The values come from the node's report as it sent them.
struct NodeDeviceSummary {
    std::string deviceName;
    double GPU = 0;  // mean gpu_loading of the node's GPUs, not rounded; 0 without GPUs
    boost::json::value CPU;
    boost::json::object DRAM;     // "usage", "total"
    boost::json::object NVMeSSD;  // "total", "usage", "name"
};
BOOST_DESCRIBE_STRUCT(NodeDeviceSummary, (), (deviceName, GPU, CPU, DRAM, NVMeSSD))

// The record arrays hold telemetry records of this machine or, on a master, the nodes' records as reported.
struct DashboardDTO {
    std::string uuid = random_uuid();
    std::string timestamp = iso_local_now();
    MessageType type = MessageType::DASHBOARD;
    double gpu_loading = 0;
    std::vector<boost::json::value> gpu_loading_state;
    std::vector<boost::json::value> cpu_loading_state;
    std::vector<boost::json::value> ssd_loading_state;
    std::vector<boost::json::value> ram_loading_state;
    telemetry::NetworkDTO net_info;
    finetune::ProgressRecord percentage_and_time;
    bool is_training_running = false;
    boost::json::object power_dict;
    std::vector<boost::json::value> devices_loading;
};
BOOST_DESCRIBE_STRUCT(DashboardDTO, (),
                      (uuid, timestamp, type, gpu_loading, gpu_loading_state, cpu_loading_state, ssd_loading_state,
                       ram_loading_state, net_info, percentage_and_time, is_training_running, power_dict,
                       devices_loading))

struct TrainingLossDTO {
    std::string uuid = random_uuid();
    std::string timestamp = iso_local_now();
    MessageType type = MessageType::TRAININGLOSS;
    long long current_steps = 0;
    double loss = 0;
};
BOOST_DESCRIBE_STRUCT(TrainingLossDTO, (), (uuid, timestamp, type, current_steps, loss))

struct TrainingLogDTO {
    std::string uuid = random_uuid();
    std::string timestamp = iso_local_now();
    MessageType type = MessageType::TRAININGLOG;
    std::optional<std::string> training_log;  // one console line with its line feed
};
BOOST_DESCRIBE_STRUCT(TrainingLogDTO, (), (uuid, timestamp, type, training_log))

}  // namespace rigd::dashboard
