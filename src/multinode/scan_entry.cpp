/*
 * Runs one node scan for callers that want no exception: it sets the multi-node master flag, scans
 * through a MultinodeProcess and turns any thrown error into a printed line and an empty result.
 */
#include "multinode/scan_entry.hpp"

#include <thread>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "multinode/scanner.hpp"

namespace rigd::multinode {

std::optional<std::vector<Node>> scan_node_fun(const Settings& settings, std::string_view message,
                                               const std::string& server_password,
                                               const std::string& client_password) {
    // The flag is set before the scan starts and stays set even when the scan fails.
    MultinodeStateManager::set_multinode_master(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
        MultinodeProcess process(settings, server_password, client_password);
        return process.scan_node(message);
    } catch (const std::exception& error) {
        diag::print(std::string("An error occurred: ") + error.what() + " (node scan \"" + std::string(message) +
                    "\")");
        return std::nullopt;
    }
}

}  // namespace rigd::multinode
