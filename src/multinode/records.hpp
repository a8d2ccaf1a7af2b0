#pragma once
// The records of node discovery: the request the master broadcasts, the report each machine answers with, and
// the node record the master builds from a report. Plain values; safe to copy between threads.

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "telemetry/gpu_records.hpp"
#include "telemetry/host_records.hpp"

namespace rigd::multinode {

// The master's request, one datagram of four fields. Deliberately not described: no generic serialiser or
// logger can then write the password.
struct DiscoveryRequest {
    std::string message;          // "rebuild", "reset_port", "Get_device_info"; any other text only asks for a report
    std::string server_username;  // login name of the account that runs the master's service
    std::string server_ip;        // the master's local address, dotted IPv4
    std::string server_password;  // empty for "reset_port" and "Get_device_info"
};

// One machine's answer, built from fresh readings; the telemetry fields travel as JSON texts.
struct NodeReport {
    std::string username;     // login name of the account that runs the answering service
    std::string device_name;  // host name
    std::string address;      // the machine's own local address
    std::string interface;    // network interface carrying that address, or "Unknow port"
    telemetry::CpuDTO cpu;
    std::vector<telemetry::GpuDTO> gpus;
    telemetry::SsdDTO ssd;  // the first scratch-SSD record
    telemetry::RamDTO memory;
};
BOOST_DESCRIBE_STRUCT(NodeReport, (), (username, device_name, address, interface, cpu, gpus, ssd, memory))

// One answering machine as the master records it. The telemetry members keep the JSON the machine sent, so a
// node running another version of the service is passed on as it reported itself.
struct Node {
    std::string username;
    std::string deviceName;
    std::string host_ip;  // the address the machine reports, not the datagram's source address
    std::string port;     // the interface name
    boost::json::value CPUs;
    boost::json::value GPUs;
    boost::json::value SSD;
    boost::json::value memory;
};
BOOST_DESCRIBE_STRUCT(Node, (), (username, deviceName, host_ip, port, CPUs, GPUs, SSD, memory))

}  // namespace rigd::multinode
