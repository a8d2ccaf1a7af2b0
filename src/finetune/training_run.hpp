#pragma once
// One fine-tuning run, of either kind, from its start request to its end: the script is written, run_training.sh is launched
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
#include "common/registries.hpp"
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

// Where the launch of the two kinds differs.
struct LaunchForm {
    std::string pid_file_name = "pid.txt";  // in the utility folder, written by the script
    bool is_multinode = false;              // the nodes free their master port when the run ends
};

// The launch and the kill of one written script.
class TrainingLauncher {
public:
    TrainingLauncher(RunServices& services, LaunchForm form) : services_(services), form_(std::move(form)) {}

    // Launches run_training.sh of the utility folder and streams its output until the stream ends; failures
    // are written to the diagnostics and end the streaming.
    boost::asio::awaitable<void> start();
    // Kills the launcher named in the pid file with all its descendants (only once a shell was launched).
    boost::asio::awaitable<void> stop();
    bool launched() const { return shell_ != nullptr; }
    // Whether the console said the training completed.
    bool completed() const { return completed_; }

private:
    boost::asio::awaitable<void> stream_output();

    RunServices& services_;
    LaunchForm form_;
    bool nodes_reset_ = false;
    bool completed_ = false;
    std::unique_ptr<ChildProcess> shell_;
};

// One run of some kind: what it records and how it writes its script.
struct RunPlan {
    long long batch = 0;
    long long max_length = 0;
    LaunchForm launch;
    // Writes the script (blocking; called off the loop). A throw ends the run before anything is launched.
    std::function<void()> write_script;
    // For the run history.
    std::string kind;
    std::string experiment_name;
    std::string dataset;
};

// One whole run recorded in `Registry` (TrainingStateManager or LMMTrainingStateManager); returns when it has
// ended and never throws.
template <class Registry>
boost::asio::awaitable<void> run_plan(RunServices& services, RunPlan plan);
extern template boost::asio::awaitable<void> run_plan<TrainingStateManager>(RunServices&, RunPlan);
extern template boost::asio::awaitable<void> run_plan<LMMTrainingStateManager>(RunServices&, RunPlan);

// One whole LLM run; returns when it has ended and never throws.
boost::asio::awaitable<void> run(RunServices& services, FinetuneConfigDTO request);

}  // namespace rigd::finetune
