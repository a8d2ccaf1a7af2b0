#pragma once
// Keeps one node scan in flight for a master's dashboard flow. A scan takes seconds and the flow ticks
// every few seconds, so each tick uses the list of the last finished scan (empty until the first finishes)
// and a finished scan is followed by the next at once. Scans run on the worker pool; the keeper itself is
// used from the event loop only and may be destroyed while a scan still runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "multinode/records.hpp"

namespace rigd::dashboard {

// One blocking scan: the node list, master first, or nothing when the scan failed.
using NodeScan = std::function<std::optional<std::vector<multinode::Node>>()>;

class NodeScanKeeper {
public:
    NodeScanKeeper(boost::asio::any_io_executor loop, boost::asio::thread_pool& workers, NodeScan scan);

    // The node list for this tick; starts the first scan, or the next one when the last has finished.
    std::vector<multinode::Node> nodes_for_tick();

private:
    struct Shared {
        // Set by a finished scan until a tick takes it; the inner nothing is a failed scan.
        std::optional<std::optional<std::vector<multinode::Node>>> finished;
    };
    void start_scan();

    boost::asio::any_io_executor loop_;
    boost::asio::thread_pool& workers_;
    NodeScan scan_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool started_ = false;
    std::vector<multinode::Node> last_;
};

}  // namespace rigd::dashboard
