/*
 * Carries out one discovery scan from the master side. scan_node holds a process-wide lock, binds
 * the scan port, renews the key for "rebuild", broadcasts one request and hands the socket to
 * receive_reports. receive_reports gathers node records into total_slave_ and copies the key to
 * each node for "rebuild". Afterwards scan_node derives port_list_, may rewrite the host file and
 * moves the master's record to the front. A MultinodeProcess keeps its results from its last scan,
 * which the accessors read.
 */
#include "multinode/scanner.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "common/diagnostics.hpp"
#include "common/text_file.hpp"
#include "multinode/protocol.hpp"
#include "multinode/ssh_keys.hpp"
#include "multinode/udp_socket.hpp"
#include "telemetry/system_info.hpp"

namespace fs = std::filesystem;

namespace rigd::multinode {

namespace {

// Each wait for a report gets its own three seconds, so collection ends three seconds after the
// last report arrived, or three seconds after the broadcast if no report arrives.
constexpr std::chrono::seconds kReportTimeout{3};

// Port 44444 can be bound by one scan at a time; later scans wait here instead of failing to bind.
std::mutex& scan_mutex() {
    // A function-local static is built on first use, and the language makes that first use safe
    // across threads, so every scan in the process shares this one mutex.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

MultinodeProcess::MultinodeProcess(const Settings& settings, std::string server_password,
                                   std::string client_password)
    : settings_(settings),
      server_password_(std::move(server_password)),
      client_password_(std::move(client_password)),
      host_file_(settings.home() / "hostfile.txt") {}

// Loops until the socket fails, a wait times out or a report does not parse; the reports stored
// before that point are kept.
void MultinodeProcess::receive_reports(UdpSocket& socket, std::string_view message,
                                       const std::string& master_address, const ServiceAccount& account) {
    while (true) {
        std::error_code ec;
        const auto datagram = socket.receive(kMaxDatagramBytes, kReportTimeout, ec);
        // An error code that is still clear means the wait simply ran out, which is how a scan
        // normally ends.
        if (!datagram) {
            diag::print("Error during scan multinode process: " +
                        (ec ? ec.message() : std::string("timed out waiting for reports")));
            return;
        }
        ReportReading reading = parse_report(datagram->data);
        // A report that does not parse ends the whole collection, not only that datagram.
        if (!reading.node) {
            diag::print("Error during scan multinode process: " + reading.error);
            return;
        }
        total_slave_.push_back(std::move(*reading.node));
        if (message != kRebuild) continue;

        const Node& node = total_slave_.back();
        // The master's own report is recognised by the address it reports, and gets the server
        // password; every other node gets the client password.
        const std::string& password = node.host_ip == master_address ? server_password_ : client_password_;
        // The key goes to the datagram's source address, not to the reported one. A failed copy is
        // printed and collection continues with the next report.
        if (auto error = copy_public_key(account, node.username, datagram->source_address, password)) {
            diag::print("Error during master connect to node " + datagram->source_address + ": " + *error);
        }
    }
}

std::vector<Node> MultinodeProcess::scan_node(std::string_view message) {
    // The lock is held for the whole scan, including the three-second wait, so a second scan waits
    // at least that long.
    const std::lock_guard<std::mutex> one_scan_at_a_time(scan_mutex());
    diag::print("Starting Scan node process...");
    const telemetry::SystemInfo info(settings_.machine());

    std::error_code ec;
    UdpSocket socket = UdpSocket::bind_any(kScanPort, ec);
    if (ec) throw std::system_error(ec, "cannot bind UDP port " + std::to_string(kScanPort));

    const std::string master_address = info.ip_value();
    const ServiceAccount account = service_account();
    if (message == kRebuild) {
        // Renewed before the broadcast, and this machine's listener leaves it alone, so the key the nodes
        // receive is the one that stays here.
        if (auto error = renew_default_key(account)) diag::print("Error during key renewal: " + *error);
    }
    const auto request =
        build_request(DiscoveryRequest{std::string(message), account.login_name, master_address, server_password_});
    if (!request) throw std::invalid_argument("the discovery request does not fit in one datagram");
    socket.send_to(*request, kBroadcastAddress, kListenPort, ec);
    if (ec) throw std::system_error(ec, "cannot broadcast the discovery request");

    // Cleared before receiving, so a reused object never mixes nodes from an earlier scan into
    // this one.
    total_slave_.clear();
    receive_reports(socket, message, master_address, account);

    port_list_ = interface_names(total_slave_);
    // When no host list text comes back, the existing file stays untouched. A write failure is
    // printed and the scan still returns its nodes.
    if (auto text = host_list_file_text(total_slave_)) {
        try {
            replace_file_atomically(host_file_, *text);
        } catch (const std::exception& error) {
            diag::print(std::string("Error during scan multinode process: ") + error.what());
        }
    }

    diag::print("Ending Scan node process...");
    // The address is read again after the wait, and the master is placed first by that newer
    // value.
    std::string master_now = master_address;
    try {
        master_now = info.ip_value();
    } catch (const std::exception&) {
        // The address of the broadcast still names this machine.
    }
    move_master_to_front(total_slave_, master_now);
    return total_slave_;
}

}  // namespace rigd::multinode
