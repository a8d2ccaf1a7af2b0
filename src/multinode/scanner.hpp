#pragma once
// The master side of node discovery: one scan broadcasts a request from UDP 44444 and collects the reports
// of every machine that answers (this one included, its own listener hears the broadcast too), copies this
// machine's key to each for "rebuild", and writes the host list file when two machines or more answered.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.hpp"
#include "multinode/records.hpp"

namespace rigd::multinode {

inline constexpr const char* kBroadcastAddress = "255.255.255.255";

class MultinodeProcess {
public:
    // `server_password` is for this machine's own account, `client_password` for the other machines'.
    MultinodeProcess(const Settings& settings, std::string server_password, std::string client_password);

    // One scan; the node records, master first. Throws std::system_error when UDP 44444 cannot be bound or
    // the request cannot be sent. Blocks at least three seconds. Scans of one process run one at a time.
    std::vector<Node> scan_node(std::string_view message);

    const std::vector<Node>& total_slave() const { return total_slave_; }
    const std::vector<std::string>& port_list() const { return port_list_; }
    const std::filesystem::path& host_file() const { return host_file_; }

private:
    void receive_reports(class UdpSocket& socket, std::string_view message, const std::string& master_address,
                         const struct ServiceAccount& account);

    const Settings& settings_;
    std::string server_password_;
    std::string client_password_;
    std::filesystem::path host_file_;
    std::vector<Node> total_slave_;
    std::vector<std::string> port_list_;
};

}  // namespace rigd::multinode
