#pragma once
// The two data flows: the dashboard (machine or node-group load, training progress, power, and the training
// resource log) and the training loss. A tick's readings run on the worker pool; the loop only sends. A flow
// ends when its continue flag is found cleared after a pause, when it is cancelled, or at its first error,
// which is logged ("Error in dashboard data flow: ...", "Error in training loss data flow: ...").

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "dashboard/dashboard_sources.hpp"
#include "dashboard/flow_task.hpp"
#include "dashboard/node_scans.hpp"
#include "dashboard/records.hpp"
#include "dashboard/websocket_manager.hpp"

namespace rigd::dashboard {

// One dashboard message. On a multi-node master it uses the node list `scans` keeps; on a single machine
// while a training runs it also appends the tick's row to the run's resource log (unless `task` was
// cancelled meanwhile).
boost::asio::awaitable<DashboardDTO> dashboard_tick(boost::asio::thread_pool& workers,
                                                    const DashboardSources& sources, NodeScanKeeper& scans,
                                                    const FlowTask& task);

// One training-loss message; throws when the loss cannot be read.
boost::asio::awaitable<TrainingLossDTO> training_loss_tick(boost::asio::thread_pool& workers,
                                                           const DashboardSources& sources);

// The bodies the WebSocketManager starts. `workers` must outlive every flow.
FlowBodies make_flow_bodies(boost::asio::thread_pool& workers, std::shared_ptr<const DashboardSources> sources);

}  // namespace rigd::dashboard
