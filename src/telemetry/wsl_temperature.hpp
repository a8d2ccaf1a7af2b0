#pragma once
// The CPU temperature under WSL, where Linux sees no sensor: a reporter on the Windows side sends JSON datagrams
// ({"cpu": [{"name", "temperature", "status"}, ...]}) to the WSL address on UDP port 5005. The WSL check binds
// the socket and starts the receiver on its first true answer; the receiver stores each reported temperature.
//
// A CpuTemperatureReceiver owns its socket and its one thread; the thread writes nothing but the atomic it was
// given, and runs until stop() or destruction (the service keeps it for the life of the process). is_wsl() is
// safe from any thread; on its first true answer it runs `hostname -I`, which blocks briefly.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/machine_paths.hpp"
#include "telemetry/host_records.hpp"

namespace rigd::telemetry {

struct WslMonitorOptions {
    std::uint16_t port = 5005;                               // 0: any free port
    std::chrono::milliseconds pause_after_error{1000};      // after a datagram that is not a report
};

// The largest datagram read; the rest of a longer one is cut off by the socket.
inline constexpr std::size_t kMaxReportBytes = 2048;

// What a datagram says: a report (the first "cpu" element, with its name and status as text for the
// diagnostics), nothing to take (a JSON object without "cpu"), or an error: not UTF-8 JSON, "cpu" not a
// non-empty array, or its first element not an object with "name", a numeric "temperature" and "status".
struct CpuTemperatureReport {
    std::string name;
    double temperature = 0;
    std::string status;
};
struct ParsedDatagram {
    std::optional<CpuTemperatureReport> report;
    std::optional<std::string> error;
};
ParsedDatagram parse_cpu_temperature_datagram(std::string_view datagram);

class CpuTemperatureReceiver {
public:
    CpuTemperatureReceiver(std::atomic<double>& udp_cpu_temperature, WslMonitorOptions options);
    ~CpuTemperatureReceiver();  // stops the thread
    CpuTemperatureReceiver(const CpuTemperatureReceiver&) = delete;
    CpuTemperatureReceiver& operator=(const CpuTemperatureReceiver&) = delete;

    boost::system::error_code open();                              // an IPv4 UDP socket
    boost::system::error_code bind(const std::string& address);    // to address and the options' port
    void start();  // the receiving thread; after a successful bind
    void stop();   // ends the thread and closes the socket; for tests, the service never stops it

    std::uint16_t local_port() const;
    bool receiving() const;
    // Datagrams handled so far, counted once their effect (stored temperature or diagnostic) is done.
    std::uint64_t datagrams_handled() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a kernel release text (uname -r) is WSL's: it contains "microsoft" in any letter case.
bool kernel_release_is_wsl(std::string_view release);

// The WSL check: reads the kernel release from <proc>/sys/kernel/osrelease. Under WSL, the first check of
// `state` creates `listener`, binds it to the first address of `hostname -I` and the options' port and starts
// its receiver; when that fails it prints why and answers false, and the socket stays kept, so later checks
// answer true without receiving anything.
bool is_wsl(const MachinePaths& machine, SystemDTOState& state = system_dto_state(),
            const WslMonitorOptions& options = {});

}  // namespace rigd::telemetry
