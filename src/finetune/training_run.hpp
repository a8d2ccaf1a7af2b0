#pragma once
// One fine-tuning run, of either kind, from its start request to its end: the script is written, run_training.sh is launched
// with its output going into training.log, which is followed line by line to every dashboard client, a watcher
// polls the run's stop signal once a second, and whatever way the run ends the launcher's whole process tree and
// its session are killed. A run outlives the service; a restarted service adopts it (run_recovery).
// A run executes on the io_context of the coroutine that awaits it (the main loop for requests, a schedule
// thread's own loop for scheduled runs); the service keeps answering while it streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/child_process.hpp"
#include "common/registries.hpp"
#include "common/settings.hpp"
#include "dashboard/websocket_manager.hpp"
#include "finetune/active_run.hpp"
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

// The trainer's last words when a run ends well.
inline constexpr std::string_view kTrainingCompleted = "Training completed";

// Where the launch of the two kinds differs.
struct LaunchForm {
    std::string pid_file_name = "pid.txt";  // in the utility folder, written by the script
    bool is_multinode = false;              // the nodes free their master port when the run ends
};

// The launch, the console and the kill of one written script. The script runs in a session of its own with its
// output going straight into training.log, so the launcher and its workers never depend on the service: the
// service follows the file, and the run has ended when no process of the session is left.
class TrainingLauncher {
public:
    // `record` names the run (kind, history folder, stamps); the launch fills in the rest.
    TrainingLauncher(RunServices& services, LaunchForm form, ActiveRun record)
        : services_(services), form_(std::move(form)), record_(std::move(record)) {}

    // Launches run_training.sh of the utility folder, records the launch (active_run.json; then `launched` is
    // called) and follows the console until the run has ended; failures are written to the diagnostics and end
    // the following.
    boost::asio::awaitable<void> start(const std::function<void()>& launched = nullptr);
    // Follows the console of a run launched before the service started, from where it was handed on.
    boost::asio::awaitable<void> follow_adopted();
    // Kills the launcher named in the pid file with all its descendants, then whatever else is left of the
    // run's session (only once the run was launched).
    boost::asio::awaitable<void> stop();
    bool launched() const { return record_.session > 0; }
    // Whether the console said the training completed.
    bool completed() const { return completed_; }

private:
    boost::asio::awaitable<void> launch(const std::function<void()>& launched);
    boost::asio::awaitable<void> follow(bool hold_for_client = false);

    RunServices& services_;
    LaunchForm form_;
    ActiveRun record_;
    bool nodes_reset_ = false;
    bool completed_ = false;
    std::unique_ptr<ChildProcess> shell_;
};

// A run taken from the queue: its entry, and what to do once the run is launched (and so recorded).
struct QueueHook {
    std::string id;
    std::function<void()> launched;
};

// training.log in the log folder: the console of the current or last run.
std::filesystem::path console_file(const Settings& settings);
// Whether that console says the training completed (blocking).
bool console_says_completed(const Settings& settings);

// The launcher's process id as the script wrote it into its pid file; nothing when there is none.
std::optional<pid_t> read_launcher_pid(const std::filesystem::path& pid_file);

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
    QueueHook queued;
};

// One whole run recorded in `Registry` (TrainingStateManager or LMMTrainingStateManager); returns when it has
// ended and never throws.
template <class Registry>
boost::asio::awaitable<void> run_plan(RunServices& services, RunPlan plan);
extern template boost::asio::awaitable<void> run_plan<TrainingStateManager>(RunServices&, RunPlan);
extern template boost::asio::awaitable<void> run_plan<LMMTrainingStateManager>(RunServices&, RunPlan);

// A run that an earlier service launched and that still trains, recorded in `Registry` again: followed and
// stopped like a run started here, to its end; never throws.
template <class Registry>
boost::asio::awaitable<void> adopt_run(RunServices& services, ActiveRun record);
extern template boost::asio::awaitable<void> adopt_run<TrainingStateManager>(RunServices&, ActiveRun);
extern template boost::asio::awaitable<void> adopt_run<LMMTrainingStateManager>(RunServices&, ActiveRun);

// One whole LLM run; returns when it has ended and never throws.
boost::asio::awaitable<void> run(RunServices& services, FinetuneConfigDTO request, QueueHook queued = {});

}  // namespace rigd::finetune
