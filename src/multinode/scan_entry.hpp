#pragma once
// The one entry point through which the rest of the service asks for a node scan: the multi-node set-up
// ("rebuild"), the dashboard ("Get_device_info") and the end of a multi-node training ("reset_port").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.hpp"
#include "multinode/records.hpp"

namespace rigd::multinode {

// Marks this machine as a multi-node master, runs one scan and returns its node list, master first; nothing
// when the scan failed (the failure is printed). BLOCKS for at least three seconds: call it on the worker
// pool, never on the event loop. Scans of one service never overlap: a second caller waits for the first.
std::optional<std::vector<Node>> scan_node_fun(const Settings& settings, std::string_view message,
                                               const std::string& server_password = {},
                                               const std::string& client_password = {});

}  // namespace rigd::multinode
