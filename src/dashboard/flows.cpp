/*
 * Runs the two data flows as coroutines on the event loop. Each iteration awaits a tick whose
 * reads run on the worker pool, checks for cancellation, broadcasts the message through send_json
 * and then waits in FlowTask::pause. Any exception ends the loop and is logged; this includes the
 * invalid_argument that pause throws for a missing frequency. make_flow_bodies binds the pool and
 * the sources into the callables the WebSocketManager starts.
 */
#include "dashboard/flows.hpp"

#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/worker_pool.hpp"
#include "dashboard/messages.hpp"
#include "dashboard/resource_log.hpp"
#include "metrics/run_energy.hpp"

namespace rigd::dashboard {

namespace asio = boost::asio;

namespace {

// The running training's row: the LLM run's numbers while it runs, else the multimodal run's.
void append_training_resource_row(const std::filesystem::path& output_dir, const MachineReadings& readings) {
    // The tokens-per-second value below is taken from the same run as train_time, so a row never
    // mixes the two runs.
    const bool llm = TrainingStateManager::get_training_running();
    const std::string train_time =
        llm ? TrainingStateManager::get_train_time() : LMMTrainingStateManager::get_train_time();
    // A start request marks the run before the run stamps its start time: no file to name yet.
    if (train_time.empty()) return;
    ResourceRow row;
    row.timestamp = iso_local_now();
    // DRAM and SSD are one-element lists; VRAM has one entry per GPU in telemetry order.
    row.dram_used_gb = {readings.ram.memory_used_gb};
    for (const auto& gpu : readings.gpus) row.vram_used_gb.push_back(gpu.vram_used_gb);
    row.ssd_used_gb = {readings.ssd.used_gb};
    row.tokens_per_second =
        llm ? TrainingStateManager::get_tokens_per_sec() : LMMTrainingStateManager::get_tokens_per_sec();
    row.energy_wh = metrics::RunEnergy::watt_hours();
    append_resource_row(resource_log_path(output_dir, train_time), row);
}

asio::awaitable<void> dashboard_flow(WebSocketManager& manager, std::shared_ptr<FlowTask> task,
                                     asio::thread_pool& workers, std::shared_ptr<const DashboardSources> sources) {
    // The loop's executor is handed to the keeper so it can post scan results back onto this loop.
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    // The keeper lives in this coroutine frame: scans carry over between ticks of one flow, and
    // each new flow starts with an empty node list.
    NodeScanKeeper scans(loop, workers, sources->scan_nodes);
    try {
        while (task->should_continue()) {
            const DashboardDTO message = co_await dashboard_tick(workers, *sources, scans, *task);
            // A cancel that arrives during the blocking tick drops that message unsent.
            if (task->cancelled()) break;
            manager.send_json(http::to_json(message));
            // A stop only clears the continue flag, which the loop checks again after this pause,
            // so one more pause passes before the flow ends.
            co_await task->pause();
        }
    } catch (const std::exception& error) {
        // Errors end the flow here and never leave the coroutine.
        diag::error(std::string("Error in dashboard data flow: ") + error.what());
    }
}

asio::awaitable<void> training_loss_flow(WebSocketManager& manager, std::shared_ptr<FlowTask> task,
                                         asio::thread_pool& workers, std::shared_ptr<const DashboardSources> sources) {
    try {
        while (task->should_continue()) {
            const TrainingLossDTO message = co_await training_loss_tick(workers, *sources);
            if (task->cancelled()) break;
            manager.send_json(http::to_json(message));
            co_await task->pause();
        }
    } catch (const std::exception& error) {
        diag::error(std::string("Error in training loss data flow: ") + error.what());
    }
}

}  // namespace

asio::awaitable<DashboardDTO> dashboard_tick(asio::thread_pool& workers, const DashboardSources& sources,
                                             NodeScanKeeper& scans, const FlowTask& task) {
    // The master check is made on every tick, so the flow follows a change of role without being
    // restarted.
    if (MultinodeStateManager::get_multinode_master()) {
        // The node list is taken on the loop thread, because the keeper may only be used there,
        // before the work moves to the pool.
        const std::vector<multinode::Node> nodes = scans.nodes_for_tick();
        // Captures by reference only: GCC 12 destroys a coroutine argument's owning captures twice.
        DashboardDTO message = co_await run_blocking(workers, [&sources, &nodes] {
            const telemetry::NetworkDTO network = sources.read_network();
            TickExtras extras;
            extras.progress = sources.read_progress();
            // A master reports only the LLM training flag; a single machine also counts the
            // multimodal run.
            extras.training_running = TrainingStateManager::get_training_running();
            extras.power = sources.read_power();
            return master_dashboard(nodes, network, std::move(extras));
        });
        co_return message;
    }
    DashboardDTO message = co_await run_blocking(workers, [&sources, &task] {
        const MachineReadings readings = sources.read_machine();
        TickExtras extras;
        extras.progress = sources.read_progress();
        extras.training_running =
            TrainingStateManager::get_training_running() || LMMTrainingStateManager::get_training_running();
        extras.power = sources.read_power();
        // The flag is saved before `extras` is moved into the message.
        const bool training_running = extras.training_running;
        DashboardDTO built = single_machine_dashboard(readings, std::move(extras));
        // The row is written after the message is built. It is skipped when the flow has been
        // cancelled in the meantime.
        if (training_running && !task.cancelled()) append_training_resource_row(sources.output_dir, readings);
        return built;
    });
    co_return message;
}

asio::awaitable<TrainingLossDTO> training_loss_tick(asio::thread_pool& workers, const DashboardSources& sources) {
    const std::optional<finetune::LossRecord> loss = co_await run_blocking(workers, [&sources] {
        return sources.read_loss();
    });
    // An unreadable loss becomes an exception, which ends the training-loss flow.
    if (!loss) throw std::runtime_error("the training loss could not be read");
    TrainingLossDTO message;
    message.current_steps = loss->current_steps;
    message.loss = loss->loss;
    co_return message;
}

FlowBodies make_flow_bodies(asio::thread_pool& workers, std::shared_ptr<const DashboardSources> sources) {
    FlowBodies bodies;
    // The pool is captured by reference, and each started flow gets its own copy of the `sources`
    // pointer.
    bodies.dashboard = [&workers, sources](WebSocketManager& manager, std::shared_ptr<FlowTask> task) {
        return dashboard_flow(manager, std::move(task), workers, sources);
    };
    bodies.training_loss = [&workers, sources](WebSocketManager& manager, std::shared_ptr<FlowTask> task) {
        return training_loss_flow(manager, std::move(task), workers, sources);
    };
    return bodies;
}

}  // namespace rigd::dashboard
