/*
 * Runs node scans for the keeper on the worker pool and hands each result back to the event loop.
 * Ticks read the result and start the next scan in nodes_for_tick.
 */
#include "dashboard/node_scans.hpp"

#include <boost/asio/post.hpp>

#include "common/diagnostics.hpp"

namespace rigd::dashboard {

NodeScanKeeper::NodeScanKeeper(boost::asio::any_io_executor loop, boost::asio::thread_pool& workers, NodeScan scan)
    : loop_(std::move(loop)), workers_(workers), scan_(std::move(scan)) {}

std::vector<multinode::Node> NodeScanKeeper::nodes_for_tick() {
    // The first call starts a scan and returns the empty initial list.
    if (!started_) {
        started_ = true;
        start_scan();
    } else if (shared_->finished) {
        // A failed scan replaces the last list with an empty one, so the nodes drop off the
        // dashboard until a later scan succeeds.
        last_ = shared_->finished->value_or(std::vector<multinode::Node>{});
        shared_->finished.reset();
        start_scan();
    }
    return last_;
}

void NodeScanKeeper::start_scan() {
    // The job captures copies of the shared state, the scan and the executor rather than `this`,
    // so it can outlive the keeper.
    boost::asio::post(workers_, [shared = shared_, scan = scan_, loop = loop_] {
        std::optional<std::vector<multinode::Node>> nodes;
        try {
            nodes = scan();
        } catch (const std::exception& error) {
            diag::error(std::string("Node scan for the dashboard failed: ") + error.what());
        }
        // The keeper's state is the loop's alone: the result is handed back there.
        boost::asio::post(loop, [shared, nodes = std::move(nodes)]() mutable {
            // This write runs on the loop, the same thread that reads `finished` in
            // nodes_for_tick, so no lock is needed.
            shared->finished = std::move(nodes);
        });
    });
}

}  // namespace rigd::dashboard
