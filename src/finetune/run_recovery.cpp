#include "finetune/run_recovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/diagnostics.hpp"
#include "common/process_tree.hpp"
#include "common/registries.hpp"
#include "finetune/active_run.hpp"
#include "finetune/run_claim.hpp"
#include "finetune/run_history.hpp"

namespace rigd::finetune {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The launcher of this very run: in the run's session (which no other program can join) and started on the
// run's output folder. A process id left in the file that now names another program is neither.
bool launcher_still_runs(const Settings& settings, const ActiveRun& run) {
    const auto pid = read_launcher_pid(fs::path(settings.load_finetune_path("default_utility_path").value()) /
                                       run.pid_file_name);
    if (!pid) return false;
    const auto identity = read_process_identity(*pid, settings.machine().proc_root);
    if (!identity || identity->session != run.session) return false;
    if (run.output_dir.empty()) return true;
    for (const std::string& argument : identity->argv) {
        if (argument == run.output_dir) return true;
    }
    return false;
}

template <class Registry>
void adopt(asio::io_context& loop, RunServices& services, ActiveRun run) {
    auto claim = std::make_shared<TrainingRunClaim>();
    Registry::set_training_running(true);
    asio::co_spawn(
        loop,
        [claim, &services, run = std::move(run)]() mutable -> asio::awaitable<void> {
            co_await adopt_run<Registry>(services, std::move(run));
        },
        asio::detached);
}

}  // namespace

void recover_active_run(asio::io_context& loop, RunServices& llm_runs, RunServices& multimodal_runs) {
    const Settings& settings = llm_runs.settings;
    std::optional<ActiveRun> run = load_active_run(settings);
    if (!run) return;
    if (launcher_still_runs(settings, *run)) {
        diag::print("Found the " + run->kind + " training launched before this start still running (session " +
                    std::to_string(run->session) + "); following it again");
        if (run->kind == "llm") {
            adopt<TrainingStateManager>(loop, llm_runs, std::move(*run));
        } else {
            adopt<LMMTrainingStateManager>(loop, multimodal_runs, std::move(*run));
        }
        return;
    }
    // It ended while no service ran: whatever it left behind goes, and the history learns how it ended.
    kill_session(run->session, settings.machine().proc_root);
    const std::string outcome = console_says_completed(settings) ? "finished" : "failed";
    if (!run->run_folder.empty()) record_run_end(run->run_folder, outcome);
    remove_active_run(settings);
    diag::print("The " + run->kind + " training launched before this start ended while the service was down (" +
                outcome + ")");
}

}  // namespace rigd::finetune
