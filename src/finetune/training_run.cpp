#include "finetune/training_run.hpp"

#include <boost/asio.hpp>
#include <charconv>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "common/diagnostics.hpp"
#include "common/process_tree.hpp"
#include "common/registries.hpp"
#include "common/text_file.hpp"
#include "common/worker_pool.hpp"
#include "dashboard/messages.hpp"
#include "finetune/console_follower.hpp"
#include "finetune/log_readers.hpp"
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

constexpr auto kConsolePoll = std::chrono::milliseconds(100);
constexpr int kPollsPerSessionLook = 5;  // the session's processes are looked for every half second

}  // namespace

fs::path console_file(const Settings& settings) {
    return fs::path(settings.load_finetune_path("default_log_dir").value()) / "training.log";
}

bool console_says_completed(const Settings& settings) {
    bool said = false;
    // From the end: the words come near it, and the log may be long.
    visit_lines_backwards(console_file(settings), [&said](std::string_view line) {
        said = line.find(kTrainingCompleted) != std::string_view::npos;
        return said;
    });
    return said;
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

asio::awaitable<void> TrainingLauncher::start(const std::function<void()>& launched) {
    try {
        co_await run_blocking(services_.workers, [] {
            remove_process_caches();
            kill_process_on_port(kRendezvousPort);
        });
        co_await launch(launched);
        co_await follow();
    } catch (const std::exception& error) {
        diag::print(std::string("Error during training process: ") + error.what());
    }
}

asio::awaitable<void> TrainingLauncher::follow_adopted() {
    try {
        // Whether it already said so before the service went.
        const Settings& settings = services_.settings;
        completed_ = co_await run_blocking(services_.workers, [&settings] { return console_says_completed(settings); });
        // What was written while no service ran waits for the first client that connects again, so the
        // console the application shows goes on without a gap.
        co_await follow(true);
    } catch (const std::exception& error) {
        diag::print(std::string("Error during training process: ") + error.what());
    }
}

asio::awaitable<void> TrainingLauncher::launch(const std::function<void()>& launched) {
    const Settings& settings = services_.settings;
    const fs::path log = console_file(settings);
    fs::create_directories(log.parent_path());

    ProcessOptions options;
    options.argv = {(utility_folder(settings) / "run_training.sh").string()};
    options.output = ProcessOptions::Output::file;
    options.output_file = log;
    options.new_session = true;
    // GCC 12 mis-compiles co_await inside a larger expression: the executor is fetched on its own.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto started = ChildProcess::start(executor, options);
    if (started.second) throw std::runtime_error("cannot run " + options.argv[0] + ": " + started.second.message());
    shell_ = std::move(started.first);
    record_.session = shell_->pid();
    record_.pid_file_name = form_.pid_file_name;
    record_.multinode = form_.is_multinode;
    record_.console_offset = 0;
    co_await run_blocking(services_.workers, [this, &settings] {
        const auto script = read_text_file(utility_folder(settings) / "run_training.sh");
        record_.output_dir = script ? script_output_dir(*script).value_or("") : "";
        save_active_run(settings, record_);
    });
    if (launched) launched();
}

asio::awaitable<void> TrainingLauncher::follow(bool hold_for_client) {
    const Settings& settings = services_.settings;
    ConsoleFollower console(console_file(settings), record_.console_offset);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    for (int poll = 0;; ++poll) {
        if (hold_for_client && services_.websockets.connection_count() > 0) hold_for_client = false;
        const bool look = poll % kPollsPerSessionLook == 0;
        struct Polled {
            bool over = false;
            std::vector<std::string> lines;
        };
        // Off the loop: the session is looked at before the file is read, so the last read after the end gets
        // every line, and the offset is recorded before the clients get the lines (a service ended in between
        // never sends a line twice; the line stays in training.log).
        const Polled polled = co_await run_blocking(services_.workers, [&] {
            Polled found;
            found.over = look && session_members(record_.session, settings.machine().proc_root).empty();
            if (hold_for_client && !found.over) return found;
            found.lines = console.read_lines(found.over);
            if (!found.lines.empty()) {
                record_.console_offset = console.offset();
                try {
                    save_active_run(settings, record_, false);
                } catch (const std::exception& error) {
                    diag::print(std::string("Error recording the console's progress: ") + error.what());
                }
            }
            return found;
        });
        for (const std::string& line : polled.lines) {
            if (line.find(kTrainingCompleted) != std::string::npos) completed_ = true;
            services_.websockets.send_json(dashboard::training_log_message(line));
        }
        if (polled.over) break;
        tick.expires_after(kConsolePoll);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (shell_) co_await shell_->wait();
}

asio::awaitable<void> TrainingLauncher::stop() {
    if (!launched()) co_return;
    if (shell_) co_await shell_->wait();
    const fs::path pid_file = utility_folder(services_.settings) / form_.pid_file_name;
    const Settings& settings = services_.settings;
    const pid_t shell_pid = shell_ ? shell_->pid() : 0;
    const pid_t session = record_.session;
    co_await run_blocking(services_.workers, [&] {
        const fs::path& proc_root = settings.machine().proc_root;
        // Only a launcher of this run's session: a process id left in the file may since name another program.
        auto launcher = read_launcher_pid(pid_file);
        if (launcher) {
            const auto identity = read_process_identity(*launcher, proc_root);
            if (identity && identity->session != session) launcher.reset();
        }
        const auto failure = launcher ? kill_proc_tree(*launcher, true, proc_root)
                                      : boost::system::error_code(EINVAL, boost::system::system_category());
        if (failure) {
            diag::print("Error forcefully first stopping training: " +
                        (launcher ? failure.message() : std::string("no process id of this run in ") + pid_file.string()));
            if (shell_pid > 0) {
                if (const auto second = kill_proc_tree(shell_pid, true, proc_root)) {
                    diag::print("Error forcefully second stopping the training process: " + second.message());
                }
            }
        }
        // Whatever else the run started and left behind.
        kill_session(session, proc_root);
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

namespace {

// Watches the run's stop signal while `body` launches or follows it, then ends it: the processes killed, the
// history told how it ended, the record of the launch removed, the registry cleared.
template <class Registry>
asio::awaitable<void> supervise(RunServices& services, std::shared_ptr<TrainingLauncher> launcher,
                                StopSignalPtr signal, std::optional<fs::path> run_folder,
                                std::function<asio::awaitable<void>()> body) {
    struct Watch {
        explicit Watch(asio::any_io_executor executor) : tick(executor) {}
        asio::steady_timer tick;
        bool ended = false;
        bool done = false;
    };
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto watch = std::make_shared<Watch>(executor);
    // The watcher polls rather than waits: the signal may be set from another thread or loop.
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
    try {
        co_await body();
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
    const std::string outcome = signal->is_set() ? "stopped" : launcher->completed() ? "finished" : "failed";
    const Settings& settings = services.settings;
    const bool launched = launcher->launched();
    co_await run_blocking(services.workers, [&run_folder, &outcome, &settings, launched] {
        if (run_folder) record_run_end(*run_folder, outcome);
        if (launched) remove_active_run(settings);
    });
    Registry::set_training_running(false);
    Registry::clear_train_time();
}

template <class Registry>
constexpr const char* kind_of_registry() {
    return std::is_same_v<Registry, TrainingStateManager> ? "llm" : "multimodal";
}

}  // namespace

template <class Registry>
asio::awaitable<void> run_plan(RunServices& services, RunPlan plan) {
    Registry::set_train_time();
    Registry::set_batch_and_length(plan.batch, plan.max_length);
    Registry::set_tokens_per_sec(0);
    Registry::set_training_running(true);
    const StopSignalPtr signal = make_stop_signal();
    Registry::set_stop_training_event(signal);

    ActiveRun record;
    record.kind = kind_of_registry<Registry>();
    record.train_time = Registry::get_train_time();
    record.batch = plan.batch;
    record.max_length = plan.max_length;
    record.queue_id = plan.queued.id;
    std::optional<fs::path> run_folder;
    bool written = false;
    try {
        // A lambda by reference, not a copy of the function: GCC 12 destroys a copied argument twice here.
        co_await run_blocking(services.workers, [&plan] { plan.write_script(); });
        if (const auto folder = Registry::get_last_output_dir(); folder && !folder->empty()) {
            run_folder = *folder;
            record.run_folder = *folder;
            const RunRecord history{plan.kind, plan.experiment_name, plan.dataset,
                                    local_time_text("%Y-%m-%dT%H:%M:%S"), "", "running"};
            co_await run_blocking(services.workers, [&services, &run_folder, &history] {
                record_run_start(services.settings, *run_folder, history);
            });
        }
        written = true;
    } catch (const std::exception& error) {
        diag::print(std::string("An error occurred: ") + error.what());
    }
    if (!written) {
        // Nothing was launched: the run ends here.
        if (run_folder) {
            co_await run_blocking(services.workers, [&run_folder] { record_run_end(*run_folder, "failed"); });
        }
        Registry::set_training_running(false);
        Registry::clear_train_time();
        co_return;
    }
    auto launcher = std::make_shared<TrainingLauncher>(services, plan.launch, std::move(record));
    std::function<void()> launched = std::move(plan.queued.launched);
    // GCC 12 mishandles temporaries inside a co_await expression: the body is made first.
    std::function<asio::awaitable<void>()> body = [launcher, &launched] { return launcher->start(launched); };
    co_await supervise<Registry>(services, launcher, signal, run_folder, std::move(body));
}

template asio::awaitable<void> run_plan<TrainingStateManager>(RunServices&, RunPlan);
template asio::awaitable<void> run_plan<LMMTrainingStateManager>(RunServices&, RunPlan);

template <class Registry>
asio::awaitable<void> adopt_run(RunServices& services, ActiveRun record) {
    Registry::restore_train_time(record.train_time);
    Registry::set_batch_and_length(record.batch, record.max_length);
    Registry::set_tokens_per_sec(0);
    Registry::set_training_running(true);
    const StopSignalPtr signal = make_stop_signal();
    Registry::set_stop_training_event(signal);
    if (!record.run_folder.empty()) Registry::set_last_output_dir(record.run_folder);
    std::optional<fs::path> run_folder;
    if (!record.run_folder.empty()) run_folder = record.run_folder;
    const LaunchForm form{.pid_file_name = record.pid_file_name, .is_multinode = record.multinode};
    auto launcher = std::make_shared<TrainingLauncher>(services, form, std::move(record));
    std::function<asio::awaitable<void>()> body = [launcher] { return launcher->follow_adopted(); };
    co_await supervise<Registry>(services, launcher, signal, run_folder, std::move(body));
}

template asio::awaitable<void> adopt_run<TrainingStateManager>(RunServices&, ActiveRun);
template asio::awaitable<void> adopt_run<LMMTrainingStateManager>(RunServices&, ActiveRun);

asio::awaitable<void> run(RunServices& services, FinetuneConfigDTO request, QueueHook queued) {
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
    RunPlan plan{batch,          max_length, launch, std::move(write), "llm", std::move(experiment_name),
                 std::move(dataset), std::move(queued)};
    co_await run_plan<TrainingStateManager>(services, std::move(plan));
}

}  // namespace rigd::finetune
