#pragma once
// One fine-tuning run from its start request to its end: the script is written, run_training.sh is launched
// with its output streamed line by line into training.log and to every dashboard client, a watcher polls the
// run's stop signal once a second, and whatever way the run ends the launcher's whole process tree is killed.
// A run executes on the io_context of the coroutine that awaits it (the main loop for requests, a schedule
// thread's own loop for scheduled runs); the service keeps answering while it streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/child_process.hpp"
#include "common/settings.hpp"
#include "dashboard/websocket_manager.hpp"
#include "finetune/records.hpp"
#include "finetune/run_settings.hpp"

namespace rigd::finetune {

// What a run takes from the rest of the service; lives as long as the service.
struct RunServices {
    const Settings& settings;
    const TrainingConfig& config;
    dashboard::WebSocketManager& websockets;
    boost::asio::thread_pool& workers;
    // Asks every node to free its master port after a multi-node run; blocks for the node scan and throws
    // when it failed.
    std::function<void()> reset_node_ports;
};

// The launch and the kill of one written script.
class TrainingLauncher {
public:
    TrainingLauncher(RunServices& services, bool is_multinode) : services_(services), is_multinode_(is_multinode) {}

    // Launches run_training.sh of the utility folder and streams its output until the stream ends; failures
    // are written to the diagnostics and end the streaming.
    boost::asio::awaitable<void> start();
    // Kills the launcher named in pid.txt with all its descendants (only once a shell was launched).
    boost::asio::awaitable<void> stop();
    bool launched() const { return shell_ != nullptr; }

private:
    boost::asio::awaitable<void> stream_output();

    RunServices& services_;
    bool is_multinode_;
    bool nodes_reset_ = false;
    std::unique_ptr<ChildProcess> shell_;
};

// One whole run; returns when it has ended and never throws.
boost::asio::awaitable<void> run(RunServices& services, FinetuneConfigDTO request);

}  // namespace rigd::finetune
