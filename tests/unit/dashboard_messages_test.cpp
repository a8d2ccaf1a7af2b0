/*
 * Checks how single_machine_dashboard and master_dashboard turn machine readings or multinode node
 * reports, together with TickExtras, into DASHBOARD messages. Messages are compared after
 * conversion to JSON, both by member order and by value, and some parts by exact dumped text. A
 * fixed two-GPU machine serves the single-machine cases. Nodes built from JSON text serve the
 * master cases, including empty and malformed ones.
 */
#include "dashboard/dashboard_messages.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "json/json_text.hpp"
#include "test_support.hpp"

namespace rigd::dashboard {
namespace {

using boost::json::object;
using boost::json::value;
using test_support::parse_json;

// Returns the member names in object order, which lets the tests assert order. as_object throws if
// the record is not an object.
std::vector<std::string> keys(const value& record) {
    std::vector<std::string> names;
    for (const auto& member : record.as_object()) names.emplace_back(member.key());
    return names;
}

// gpu_average is set by hand to 61, the mean of 35 and 87. The message builder is expected to copy
// it, not recompute it.
MachineReadings two_gpu_machine() {
    MachineReadings readings;
    telemetry::GpuDTO first;
    first.gpu_name = "NVIDIA GeForce RTX 4090";
    first.gpu_loading = 35;
    first.vram_used_gb = 0.5;
    telemetry::GpuDTO second = first;
    second.gpu_loading = 87;
    second.vram_used_gb = 20;
    readings.gpus = {first, second};
    readings.gpu_average = 61;
    readings.cpu.cpu_name = "AMD Ryzen";
    readings.cpu.cpu_loading = 12.5;
    readings.ram.memory_used_gb = 31.25;
    readings.ram.memory_total_gb = 125.5;
    readings.ssd.name = "nvme0n1";
    readings.ssd.used_gb = 100.5;
    readings.ssd.total_gb = 3725.29;
    readings.network.bytes_sent_mb = 1.5;
    return readings;
}

// The progress fields and the zero power dict are fixed. Only the training flag varies between
// tests.
TickExtras extras(bool training) {
    TickExtras extras;
    extras.progress.experiment_name = "demo";
    extras.progress.percentage = 50;
    extras.progress.remaining_time = "0:01:00";
    extras.training_running = training;
    extras.power = object{{"power_consumption", 0}, {"remaining_power", 0}};
    return extras;
}

TEST(DashboardMessages, SingleMachineMessageHoldsEveryMemberInOrderAndTheDeviceSummary) {
    const value message = http::to_json(single_machine_dashboard(two_gpu_machine(), extras(true)));

    EXPECT_EQ(keys(message), (std::vector<std::string>{"uuid", "timestamp", "type", "gpu_loading", "gpu_loading_state",
                                                       "cpu_loading_state", "ssd_loading_state", "ram_loading_state",
                                                       "net_info", "percentage_and_time", "is_training_running",
                                                       "power_dict", "devices_loading"}));
    EXPECT_EQ(message.at("type"), "DASHBOARD");
    // This 61 is the preset gpu_average, not a value computed from the GPU records.
    EXPECT_EQ(message.at("gpu_loading"), 61.0);
    EXPECT_EQ(message.at("gpu_loading_state").as_array().size(), 2u);
    EXPECT_EQ(message.at("gpu_loading_state").at(1).at("vram_used_gb"), 20.0);
    EXPECT_EQ(message.at("cpu_loading_state").at(0).at("cpu_name"), "AMD Ryzen");
    EXPECT_EQ(message.at("ssd_loading_state").at(0).at("name"), "nvme0n1");
    EXPECT_EQ(message.at("ram_loading_state").at(0).at("memory_used_gb"), 31.25);
    EXPECT_EQ(message.at("net_info").at("system_type"), "NETWORK");
    EXPECT_EQ(keys(message.at("percentage_and_time")),
              (std::vector<std::string>{"experiment_name", "dataset", "percentage", "remaining_time", "tokens"}));
    EXPECT_EQ(message.at("is_training_running"), true);
    EXPECT_EQ(message.at("power_dict"), parse_json(R"({"power_consumption":0,"remaining_power":0})"));

    const auto& devices = message.at("devices_loading").as_array();
    // A single machine always yields exactly one device entry, named Device_1.
    ASSERT_EQ(devices.size(), 1u);
    const value& device = devices[0];
    EXPECT_EQ(keys(device), (std::vector<std::string>{"deviceName", "GPU", "GPUs", "CPU", "CPUs", "memory", "DRAM",
                                                      "SSD", "NVMeSSD", "Net"}));
    EXPECT_EQ(device.at("deviceName"), "Device_1");
    EXPECT_EQ(device.at("GPU"), 61.0);
    EXPECT_EQ(device.at("GPUs"), message.at("gpu_loading_state"));
    EXPECT_EQ(device.at("CPU"), 12.5);
    EXPECT_EQ(device.at("CPUs"), message.at("cpu_loading_state").at(0));
    EXPECT_EQ(device.at("memory"), message.at("ram_loading_state").at(0));
    // The DRAM summary is compared as dumped text, which fixes both member order and number
    // formatting. It is built from the RAM used and total values.
    EXPECT_EQ(json::dump(device.at("DRAM")), R"({"usage":31.25,"total":125.5})");
    EXPECT_EQ(device.at("SSD"), message.at("ssd_loading_state").at(0));
    // NVMeSSD orders its members as total, usage, name, unlike the SSD record it is drawn from.
    EXPECT_EQ(json::dump(device.at("NVMeSSD")), R"({"total":3725.29,"usage":100.5,"name":"nvme0n1"})");
    EXPECT_EQ(device.at("Net"), message.at("net_info"));
}

// With no GPUs, both the top-level load and the device's load are 0.0, and both GPU lists are
// empty.
TEST(DashboardMessages, MachineWithoutGpusShowsZeroLoadAndNoRecords) {
    MachineReadings readings = two_gpu_machine();
    readings.gpus.clear();
    readings.gpu_average = 0;

    const value message = http::to_json(single_machine_dashboard(readings, extras(false)));

    EXPECT_EQ(message.at("gpu_loading"), 0.0);
    EXPECT_TRUE(message.at("gpu_loading_state").as_array().empty());
    EXPECT_EQ(message.at("devices_loading").at(0).at("GPU"), 0.0);
    EXPECT_TRUE(message.at("devices_loading").at(0).at("GPUs").as_array().empty());
}

// Each node's CPU record carries the node's name as cpu_name, so tests can tell from
// cpu_loading_state which node a record came from. The SSD and memory records are the same for
// every node.
multinode::Node node(const std::string& name, const char* gpus) {
    multinode::Node node;
    node.deviceName = name;
    node.GPUs = parse_json(gpus);
    node.CPUs = parse_json(R"({"system_type":"CPU","cpu_name":")" + name + R"(","cpu_loading":40.5})");
    node.SSD = parse_json(R"({"system_type":"SSD","name":"md0","used_gb":10.5,"total_gb":7450.0})");
    node.memory = parse_json(R"({"system_type":"RAM","memory_used_gb":64.25,"memory_total_gb":251.5})");
    return node;
}

TEST(DashboardMessages, MasterMessageJoinsTheNodesRecordsInOrderWithUnroundedMeans) {
    const std::vector<multinode::Node> nodes = {
        node("master", R"([{"gpu_name":"a","gpu_loading":10},{"gpu_name":"b","gpu_loading":20}])"),
        node("worker", R"([{"gpu_name":"c","gpu_loading":25}])"),
        node("cpu-only", "[]"),
    };
    telemetry::NetworkDTO network;
    network.bytes_recv_mb = 7.5;

    const value message = http::to_json(master_dashboard(nodes, network, extras(false)));

    // The GPU loads 10, 20 and 25 sum to 55 and are averaged over all three GPUs. Averaging the
    // per-node means 15, 25 and 0 would give a different result.
    EXPECT_DOUBLE_EQ(message.at("gpu_loading").as_double(), 55.0 / 3);  // over all GPUs of all nodes
    std::vector<std::string> gpu_names;
    for (const auto& gpu : message.at("gpu_loading_state").as_array()) {
        gpu_names.emplace_back(gpu.at("gpu_name").as_string());
    }
    EXPECT_EQ(gpu_names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(message.at("cpu_loading_state").as_array().size(), 3u);
    EXPECT_EQ(message.at("cpu_loading_state").at(1).at("cpu_name"), "worker");
    // A node without GPUs still contributes its SSD and memory records, at its own position in the
    // list.
    EXPECT_EQ(message.at("ssd_loading_state").at(2), nodes[2].SSD);
    EXPECT_EQ(message.at("ram_loading_state").at(0), nodes[0].memory);
    EXPECT_EQ(message.at("net_info").at("bytes_recv_mb"), 7.5);

    const auto& devices = message.at("devices_loading").as_array();
    ASSERT_EQ(devices.size(), 3u);
    // Master device entries hold fewer members than the single-machine entry. Each node's GPU
    // value is the mean of its own GPUs, here (10 + 20) / 2 = 15.0.
    EXPECT_EQ(json::dump(devices[0]),
              R"({"deviceName":"master","GPU":15.0,"CPU":40.5,"DRAM":{"usage":64.25,"total":251.5},)"
              R"("NVMeSSD":{"total":7450.0,"usage":10.5,"name":"md0"}})");
    EXPECT_EQ(devices[1].at("GPU"), 25.0);
    // A node with an empty GPU list shows 0.0, not null.
    EXPECT_EQ(devices[2].at("GPU"), 0.0);
}

TEST(DashboardMessages, MasterWithoutNodesAndMalformedReportsStillGiveAMessage) {
    // No nodes and a default network still produce a complete message with zero load and empty
    // lists.
    const value empty = http::to_json(master_dashboard({}, {}, extras(false)));
    EXPECT_EQ(empty.at("gpu_loading"), 0.0);
    for (const char* member : {"gpu_loading_state", "cpu_loading_state", "ssd_loading_state", "ram_loading_state",
                               "devices_loading"}) {
        EXPECT_TRUE(empty.at(member).as_array().empty()) << member;
    }

    multinode::Node odd;  // a report without records, and GPUs whose load is not a number
    odd.deviceName = "odd";
    // The "busy" load is skipped rather than counted as zero, so both the overall and the node
    // mean come out as 30.
    odd.GPUs = parse_json(R"([{"gpu_loading":"busy"},{"gpu_loading":30}])");
    const value message = http::to_json(master_dashboard({odd}, {}, extras(false)));
    EXPECT_EQ(message.at("gpu_loading"), 30.0);
    // Records that are missing come out as JSON nulls inside the summaries rather than being
    // dropped.
    EXPECT_EQ(json::dump(message.at("devices_loading").at(0)),
              R"({"deviceName":"odd","GPU":30.0,"CPU":null,"DRAM":{"usage":null,"total":null},)"
              R"("NVMeSSD":{"total":null,"usage":null,"name":null}})");
}

}  // namespace
}  // namespace rigd::dashboard
