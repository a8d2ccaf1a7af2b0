#pragma once
// The host's telemetry records (CPU, memory, scratch SSD, network, addresses) and the process-wide values that
// serve the CPU temperature. Records are plain values. RamDTO::show_cache and SystemDTOState are shared by
// every thread of the process and safe to use from any of them.
//
// Sizes named "gb" are GiB (2^30 bytes), those named "mb" MiB (2^20 bytes). Counters marked cumulative count
// from boot; rates are the application's business.

#include <atomic>
#include <boost/describe.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/system_records.hpp"

namespace rigd::telemetry {

struct CpuDTO {
    SystemType system_type = SystemType::CPU;
    std::string cpu_name = "Unknown CPU";  // model name
    double cpu_loading = 0.0;              // system-wide utilisation, percent
    double cpu_temperature = 0.0;          // CPU temperature in Celsius
};
BOOST_DESCRIBE_STRUCT(CpuDTO, (), (system_type, cpu_name, cpu_loading, cpu_temperature))

struct RamDTO {
    SystemType system_type = SystemType::RAM;
    std::string ram_name;               // The name of the RAM: part number of the first memory device listed
    double memory_used_percent = 0.0;   // Percentage of memory used
    double memory_used_gb = 0.0;        // 2 decimals
    double memory_total_gb = 0.0;       // 2 decimals
    double read_bytes_gb = 0.0;         // cumulative volume swapped in
    double write_bytes_gb = 0.0;        // cumulative volume swapped out

    // While a loaded model is held by an inference backend, the page cache counts as used memory (except
    // under WSL). The backends set it on load and clear it on unload; any thread may read or write it.
    static inline std::atomic<bool> show_cache{false};
};
BOOST_DESCRIBE_STRUCT(RamDTO, (),
                      (system_type, ram_name, memory_used_percent, memory_used_gb, memory_total_gb, read_bytes_gb,
                       write_bytes_gb))

// One mounted scratch volume.
struct SsdDTO {
    SystemType system_type = SystemType::SSD;
    std::string name;             // Disk name: kernel name of the block device, or "NotFound"
    double used_percent = 0.0;    // Disk used percentage, one decimal
    double used_gb = 0.0;         // 2 decimals
    double total_gb = 0.0;        // 2 decimals
    double read_bytes_gb = 0.0;   // cumulative bytes read from the device
    double write_bytes_gb = 0.0;  // cumulative bytes written to the device
};
BOOST_DESCRIBE_STRUCT(SsdDTO, (), (system_type, name, used_percent, used_gb, total_gb, read_bytes_gb, write_bytes_gb))

// Cumulative traffic summed over every interface, loopback included; not rounded.
struct NetworkDTO {
    SystemType system_type = SystemType::NETWORK;
    double bytes_sent_mb = 0.0;  // Bytes sent in Megabytes
    double bytes_recv_mb = 0.0;  // Bytes received in Megabytes
};
BOOST_DESCRIBE_STRUCT(NetworkDTO, (), (system_type, bytes_sent_mb, bytes_recv_mb))

struct IPDTO {
    SystemType system_type = SystemType::IP;
    std::string hostname;                   // The hostname of the system
    std::vector<std::string> ip_addresses;  // List of IP addresses: the one local address
    std::string default_gateway;            // Default gateway, or "Unknown"
};
BOOST_DESCRIBE_STRUCT(IPDTO, (), (system_type, hostname, ip_addresses, default_gateway))

class CpuTemperatureReceiver;

// The values that SystemDTO holds besides its kind, for the CPU temperature: one copy per process
// (system_dto_state()), shared by every caller; tests make their own. `is_sensor_ok` only falls from true to
// false. `udp_cpu_temperature` has one writer, the receiver thread. `listener` is created once, by the first
// check that finds WSL, and kept for the life of its state; hold `listener_mutex` to look at or set it, so two
// first checks at the same moment create one socket.
struct SystemDTOState {
    std::atomic<bool> is_sensor_ok{true};
    std::atomic<double> udp_cpu_temperature{0.0};  // last temperature received by UDP, Celsius

    std::mutex listener_mutex;
    std::shared_ptr<CpuTemperatureReceiver> listener;  // guarded by listener_mutex; absent at start
};

// The process's one copy. Its receiver, once started, runs until the process ends.
inline SystemDTOState& system_dto_state() {
    static SystemDTOState state;
    return state;
}

}  // namespace rigd::telemetry
