/*
 * Drives the run queue from the main loop. A coroutine wakes every `kDispatchPeriod` and skips its
 * turn while the queue is empty, a run claim is held, either kind of run is marked running, or the
 * schedule window (checked on the worker pool) is open. Otherwise it takes a TrainingRunClaim,
 * pops the next entry with `start_next` and hands both to `start_entry`, which launches the run in
 * the background. The entry's `started` is called after the run finishes or when it cannot start.
 * `start_queue_dispatcher` first settles the queue against the launched-run record, then spawns
 * the loop.
 */
#include "finetune/queue_dispatcher.hpp"

#include <boost/asio.hpp>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/worker_pool.hpp"
#include "finetune/active_run.hpp"
#include "finetune/run_claim.hpp"
#include "finetune/run_start.hpp"
#include "finetune/scheduler.hpp"

namespace rigd::finetune {
namespace asio = boost::asio;

namespace {

// A queued run may wait up to about one period after the previous run ends before it starts.
constexpr auto kDispatchPeriod = std::chrono::seconds(1);

bool some_run_going() {
    return TrainingRunClaim::taken() || TrainingStateManager::get_training_running() ||
           LMMTrainingStateManager::get_training_running();
}

// A queued run to its end; its entry goes then, also when the run failed before its launch.
asio::awaitable<void> run_queued_llm(RunServices& runs, RunQueue& queue, std::string id, FinetuneConfigDTO request,
                                     QueueHook queued) {
    co_await run(runs, std::move(request), std::move(queued));
    // Reached only after `run` returns, so the entry is settled after the run and not at launch;
    // the hook given to `run` is a second route to the same call.
    queue.started(id);
}

asio::awaitable<void> run_queued(std::function<asio::awaitable<void>()> body, RunQueue& queue, std::string id) {
    co_await body();
    queue.started(id);
}

// Starts the entry's run holding `claim`; an entry that cannot make a run leaves the queue.
void start_entry(asio::io_context& loop, RunQueue& queue, RunServices& llm_runs,
                 const PrepareQueuedRun& prepare_multimodal, QueuedRun entry,
                 std::shared_ptr<TrainingRunClaim> claim) {
    const std::string id = entry.id;
    // The hook captures `queue` by reference and `id` by value; `queue` must outlive the
    // background run that holds the hook.
    QueueHook queued{id, [&queue, id] { queue.started(id); }};
    try {
        if (entry.kind == "llm") {
            // A stored request that no longer parses throws here and is dropped by the catch
            // below.
            FinetuneConfigDTO request = read_scheduled_request<FinetuneConfigDTO>(entry.request);
            start_in_background<TrainingStateManager>(
                loop, std::move(claim),
                [&llm_runs, &queue, id, request = std::move(request), queued = std::move(queued)]() mutable {
                    return run_queued_llm(llm_runs, queue, id, std::move(request), std::move(queued));
                });
        } else {
            // Without a multimodal preparer, a multimodal entry cannot run; throwing sends it
            // through the same removal path as a bad request.
            if (!prepare_multimodal) throw std::runtime_error("multimodal runs cannot be started here");
            std::function<asio::awaitable<void>()> made = prepare_multimodal(entry.request, std::move(queued));
            start_in_background<LMMTrainingStateManager>(
                loop, std::move(claim),
                [&queue, id, made = std::move(made)]() mutable { return run_queued(std::move(made), queue, id); });
        }
        diag::print("Starting the queued " + entry.kind + " run " + id);
    } catch (const std::exception& error) {
        diag::print("The queued run " + id + " cannot start and leaves the queue: " + error.what());
        // Settling the failed entry keeps one bad request from blocking every entry behind it.
        queue.started(id);
    }
}

asio::awaitable<void> dispatch(asio::io_context& loop, RunQueue& queue, RunServices& llm_runs,
                               PrepareQueuedRun prepare_multimodal) {
    const std::filesystem::path schedule_file = schedule_file_path(llm_runs.settings);
    asio::steady_timer tick(loop);
    for (;;) {
        // The timer is re-armed at the start of each turn, so a slow turn pushes the next check
        // back instead of bunching checks together.
        tick.expires_after(kDispatchPeriod);
        const auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        // Any wait error, such as cancellation when the loop shuts down, ends the dispatcher for
        // good.
        if (ec) co_return;
        if (queue.empty() || some_run_going()) continue;
        // The schedule file is read on the worker pool so the main loop is not blocked; the
        // reference capture is safe because the frame stays alive across the co_await.
        const bool window_open = co_await run_blocking(llm_runs.workers, [&schedule_file] {
            return schedule_window_open(schedule_file, std::chrono::system_clock::now());
        });
        if (window_open) continue;
        auto claim = std::make_shared<TrainingRunClaim>();
        // Taken now; a start request may have marked its run going just before.
        if (!*claim || TrainingStateManager::get_training_running() ||
            LMMTrainingStateManager::get_training_running()) {
            continue;
        }
        std::optional<QueuedRun> entry;
        try {
            entry = queue.start_next();
        } catch (const std::exception& error) {
            diag::print(std::string("Error writing the run queue: ") + error.what());
            // A failed queue write skips this turn; the same entry is tried again on the next
            // tick.
            continue;
        }
        // The queue may have been emptied since the check above, for example by a DELETE.
        if (!entry) continue;
        start_entry(loop, queue, llm_runs, prepare_multimodal, std::move(*entry), std::move(claim));
    }
}

}  // namespace

void start_queue_dispatcher(asio::io_context& loop, RunQueue& queue, RunServices& llm_runs,
                            PrepareQueuedRun prepare_multimodal) {
    const std::optional<ActiveRun> launched = load_active_run(llm_runs.settings);
    try {
        // With no launched-run record, an empty id is passed, so no starting entry is matched to a
        // running run.
        queue.recover(launched ? launched->queue_id : "");
    } catch (const std::exception& error) {
        diag::print(std::string("Error writing the run queue: ") + error.what());
    }
    // Detached: nothing waits for the dispatcher, which runs until its timer wait fails.
    asio::co_spawn(loop, dispatch(loop, queue, llm_runs, std::move(prepare_multimodal)), asio::detached);
}

}  // namespace rigd::finetune
