#include "multinode/listener.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/diagnostics.hpp"
#include "multinode/node_report.hpp"
#include "multinode/ssh_keys.hpp"
#include "telemetry/system_info.hpp"

namespace rigd::multinode {

namespace {

void rebuild_keys(const DiscoveryRequest& request, const std::string& source_address,
                  const std::string& local_address) {
    if (local_address == source_address) {
        // The master hearing its own broadcast: its scan renewed the pair before sending, and renewing it
        // again here would leave the nodes with a key the master no longer has.
        diag::print("Rebuild request from this machine: its key pair stays as the scan made it");
        return;
    }
    const ServiceAccount account = service_account();
    if (auto error = renew_default_key(account)) {
        diag::print("Error during key renewal: " + *error);
        return;
    }
    if (auto error = copy_public_key(account, request.server_username, source_address, request.server_password)) {
        diag::print("Error during node connect to host: " + *error);
    }
}

std::vector<pid_t> pids_from_lsof_listing(const std::string& listing) {
    std::vector<pid_t> pids;
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream columns(line);
        std::string command, pid_text;
        if (!(columns >> command >> pid_text)) continue;
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // Never 0 or negative: kill() would take those for process groups.
        if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0) {
            diag::print("Error during reset port: not a process id: " + pid_text);
            continue;
        }
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
}

void send_report(UdpSocket& socket, const Datagram& request, const Settings& settings) {
    std::optional<std::string> report;
    try {
        report = build_report(read_node_report(settings.machine()));
    } catch (const std::exception& error) {
        diag::print(std::string("Error during multinode report: ") + error.what());
        return;
    }
    if (!report) {
        diag::print("Error during multinode report: the report does not fit in one datagram");
        return;
    }
    std::error_code ec;
    socket.send_to(*report, request.source_address, request.source_port, ec);
    if (ec) diag::print("Error during multinode report: " + ec.message());
}

}  // namespace

void free_tcp_port(unsigned short port) {
    ProcessOptions options;
    options.argv = {"lsof", "-i", "TCP:" + std::to_string(port)};
    const auto [run, ec] = run_and_capture(options, std::chrono::seconds(30));
    if (ec) {
        diag::print("Error during reset port: cannot run lsof: " + ec.message());
        return;
    }
    // lsof ends with status 1 when nothing holds the port; its output is then empty.
    for (const pid_t pid : pids_from_lsof_listing(run.out)) {
        diag::print("Killing PID: " + std::to_string(pid));
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
            diag::print("Error during reset port: " + std::string(std::strerror(errno)));
        }
    }
}

void act_on_request(const DiscoveryRequest& request, const std::string& source_address,
                    const std::string& local_address) {
    if (request.server_ip != source_address) return;  // only the master that the request names is obeyed
    if (request.message == kRebuild) {
        rebuild_keys(request, source_address, local_address);
    } else if (request.message == kResetPort) {
        free_tcp_port(kTrainingMasterPort);
    }
}

void listen_master(UdpSocket& socket, const Settings& settings) {
    std::error_code ec;
    const auto datagram = socket.receive(kMaxDatagramBytes, std::nullopt, ec);
    if (!datagram) {
        if (ec) diag::print("Error during multinode listen: " + ec.message());
        return;
    }
    const auto request = parse_request(datagram->data);
    if (!request) return;

    const telemetry::SystemInfo info(settings.machine());
    std::string local_address;
    try {
        local_address = info.ip_value();
    } catch (const std::exception& error) {
        diag::print(std::string("Error during multinode listen: no local address: ") + error.what());
    }
    // Never the password field.
    diag::print("Discovery request from " + datagram->source_address + ": message " + request->message +
                ", user " + request->server_username + ", master " + request->server_ip);

    const auto act = [&] {
        try {
            act_on_request(*request, datagram->source_address, local_address);
        } catch (const std::exception& error) {
            diag::print(std::string("Error during multinode request: ") + error.what());
        }
    };
    // A key renewal takes seconds (a 4096-bit key), and the master stops listening 3 s after the last report
    // it got: for "rebuild" the report goes first, so a slow machine is not left out of the group. The report
    // does not depend on the key work.
    const bool report_first = request->message == kRebuild;
    if (!report_first) act();
    send_report(socket, *datagram, settings);
    if (report_first) act();
}

void listen(const Settings& settings) {
    diag::print("Starting multinode listen process...");
    std::error_code ec;
    UdpSocket socket = UdpSocket::bind_any(kListenPort, ec);
    if (ec) {
        diag::print("Error during multinode listen: cannot bind UDP port " + std::to_string(kListenPort) + ": " +
                    ec.message());
        return;
    }
    while (true) listen_master(socket, settings);
}

void start_discovery_listener(const Settings& settings) {
    std::thread([&settings] { listen(settings); }).detach();
}

}  // namespace rigd::multinode
