#include "finetune/training_run.hpp"

#include <boost/asio.hpp>
#include <charconv>
#include <fstream>
#include <iterator>

#include "common/diagnostics.hpp"
#include "common/process_tree.hpp"
#include "common/registries.hpp"
#include "common/worker_pool.hpp"
#include "dashboard/messages.hpp"
#include "finetune/run_history.hpp"
#include "finetune/script_writer.hpp"
#include "telemetry/system_info.hpp"
#include "telemetry/vendor.hpp"

namespace rigd::finetune {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int kRendezvousPort = 29500;

fs::path utility_folder(const Settings& settings) { return settings.load_finetune_path("default_utility_path").value(); }

// The compiled-extension and driver caches of the service process's own home (which under sudo is not the
// user's home) would otherwise hand a new run stale kernels.
void remove_process_caches() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    for (const fs::path& directory : {fs::path(home) / ".cache" / "torch_extensions", fs::path(home) / ".nv"}) {
        std::error_code ec;
        if (fs::exists(directory, ec)) {
            fs::remove_all(directory, ec);
            diag::print("Removed " + directory.string());
        } else {
            diag::print(directory.string() + " does not exist.");
        }
    }
}

std::optional<pid_t> read_launcher_pid(const fs::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    text = text.substr(first, last - first + 1);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

asio::awaitable<void> TrainingLauncher::start() {
    try {
        co_await run_blocking(services_.workers, [] {
            remove_process_caches();
            kill_process_on_port(kRendezvousPort);
        });
        co_await stream_output();
    } catch (const std::exception& error) {
        diag::print(std::string("Error during training process: ") + error.what());
    }
}

asio::awaitable<void> TrainingLauncher::stream_output() {
    const fs::path log_dir = services_.settings.load_finetune_path("default_log_dir").value();
    fs::create_directories(log_dir);
    std::ofstream log(log_dir / "training.log", std::ios::binary | std::ios::trunc);
    if (!log) throw std::runtime_error("cannot open " + (log_dir / "training.log").string());

    ProcessOptions options;
    options.argv = {(utility_folder(services_.settings) / "run_training.sh").string()};
    options.output = ProcessOptions::Output::joined;
    // GCC 12 mis-compiles co_await inside a larger expression: the executor is fetched on its own.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto started = ChildProcess::start(executor, options);
    if (started.second) throw std::runtime_error("cannot run " + options.argv[0] + ": " + started.second.message());
    shell_ = std::move(started.first);

    // The script backgrounds the launcher, so the shell exits at once; the stream ends when training does.
    while (auto line = co_await shell_->read_stdout_line()) {
        // The trainer's last words when it ends well.
        if (line->find("Training completed") != std::string::npos) completed_ = true;
        services_.websockets.send_json(dashboard::training_log_message(*line));
        log << *line;
        log.flush();
    }
    co_await shell_->wait();
}

asio::awaitable<void> TrainingLauncher::stop() {
    if (!shell_) co_return;
    co_await shell_->wait();
    const fs::path pid_file = utility_folder(services_.settings) / form_.pid_file_name;
    const Settings& settings = services_.settings;
    const pid_t shell_pid = shell_->pid();
    co_await run_blocking(services_.workers, [&] {
        const auto launcher = read_launcher_pid(pid_file);
        const auto failure = launcher ? kill_proc_tree(*launcher, true, settings.machine().proc_root)
                                      : boost::system::error_code(EINVAL, boost::system::system_category());
        if (!failure) return;
        diag::print("Error forcefully first stopping training: " +
                    (launcher ? failure.message() : std::string("no process id in ") + pid_file.string()));
        if (const auto second = kill_proc_tree(shell_pid, true, settings.machine().proc_root)) {
            diag::print("Error forcefully second stopping the training process: " + second.message());
        }
    });
    if (form_.is_multinode && services_.reset_node_ports && !nodes_reset_) {
        nodes_reset_ = true;  // the watcher's stop and the final one must not each wait for a scan
        // A scan waits seconds for the nodes' reports: off the loop.
        co_await run_blocking(services_.workers, [this] {
            try {
                services_.reset_node_ports();
            } catch (const std::exception& error) {
                diag::print(std::string("Error forcefully killing the multinode port: ") + error.what());
            }
        });
    }
}

template <class Registry>
asio::awaitable<void> run_plan(RunServices& services, RunPlan plan) {
    Registry::set_train_time();
    Registry::set_batch_and_length(plan.batch, plan.max_length);
    Registry::set_tokens_per_sec(0);
    Registry::set_training_running(true);
    const StopSignalPtr signal = make_stop_signal();
    Registry::set_stop_training_event(signal);

    auto launcher = std::make_shared<TrainingLauncher>(services, plan.launch);
    struct Watch {
        explicit Watch(asio::any_io_executor executor) : tick(executor) {}
        asio::steady_timer tick;
        bool ended = false;
        bool done = true;
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto watch = std::make_shared<Watch>(executor);
    std::optional<std::filesystem::path> run_folder;
    try {
        // A lambda by reference, not a copy of the function: GCC 12 destroys a copied argument twice here.
        co_await run_blocking(services.workers, [&plan] { plan.write_script(); });
        if (const auto folder = Registry::get_last_output_dir(); folder && !folder->empty()) {
            run_folder = *folder;
            const RunRecord record{plan.kind, plan.experiment_name, plan.dataset,
                                   local_time_text("%Y-%m-%dT%H:%M:%S"), "", "running"};
            co_await run_blocking(services.workers, [&services, &run_folder, &record] {
                record_run_start(services.settings, *run_folder, record);
            });
        }

        // The watcher polls rather than waits: the signal may be set from another thread or loop.
        watch->done = false;
        asio::co_spawn(
            executor,
            [launcher, signal, watch]() -> asio::awaitable<void> {
                while (!watch->ended) {
                    if (signal->is_set()) {
                        co_await launcher->stop();
                        break;
                    }
                    watch->tick.expires_after(std::chrono::seconds(1));
                    co_await watch->tick.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                watch->done = true;
            },
            asio::detached);

        co_await launcher->start();
    } catch (const std::exception& error) {
        diag::print(std::string("An error occurred: ") + error.what());
    }
    // The watcher may be in the middle of a stop; the final stop waits for it so the two never overlap.
    watch->ended = true;
    watch->tick.cancel();
    asio::steady_timer pause(executor);
    while (!watch->done) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (launcher->launched()) co_await launcher->stop();
    if (run_folder) {
        const std::string outcome = signal->is_set() ? "stopped" : launcher->completed() ? "finished" : "failed";
        co_await run_blocking(services.workers, [&run_folder, &outcome] { record_run_end(*run_folder, outcome); });
    }
    Registry::set_training_running(false);
    Registry::clear_train_time();
}

template asio::awaitable<void> run_plan<TrainingStateManager>(RunServices&, RunPlan);
template asio::awaitable<void> run_plan<LMMTrainingStateManager>(RunServices&, RunPlan);

asio::awaitable<void> run(RunServices& services, FinetuneConfigDTO request) {
    const long long batch = request.per_device_train_batch_size;
    const long long max_length = request.max_length;
    const LaunchForm launch{.pid_file_name = "pid.txt", .is_multinode = request.is_multinode};
    std::string experiment_name = request.experiment_name;
    std::string dataset = request.dataset;
    auto write = [&services, request = std::move(request)] {
        const Settings& settings = services.settings;
        const std::string maker = telemetry::VendorInfo(settings.machine()).gpu_nvidia_or_amd();
        const telemetry::SystemInfo info(settings.machine());
        TrainingProcess process(request, ScriptContext{settings, services.config, maker,
                                                       [&info] { return info.ip_value(); }});
        process.write_script();
    };
    // GCC 12 mishandles temporaries inside a co_await expression: the plan is made first.
    RunPlan plan{batch, max_length, launch, std::move(write), "llm", std::move(experiment_name), std::move(dataset)};
    co_await run_plan<TrainingStateManager>(services, std::move(plan));
}

}  // namespace rigd::finetune
