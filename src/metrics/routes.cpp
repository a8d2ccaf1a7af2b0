/*
 * Serves GET /metrics and sets up the metrics module at start-up. initialise_metrics reads the
 * reading and energy intervals from the service config, builds the MetricsModule, and starts a
 * detached coroutine on the loop that watches the run's energy. Each scrape reuses or refreshes
 * the cached machine snapshot under the module's lock. It then gathers machine, task, energy,
 * inference and HTTP families into one exposition body.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/worker_pool.hpp"
#include "metrics/http_metrics.hpp"
#include "inference/inference_stats.hpp"
#include "metrics/module.hpp"
#include "metrics/register.hpp"
#include "metrics/run_energy.hpp"
#include "service/services.hpp"

namespace rigd::metrics {
namespace asio = boost::asio;

namespace {

// jobs gets one sample per backend and state, the other two one per backend. With no backends all
// three stay empty and are left out of the output.
std::vector<MetricFamily> inference_families() {
    MetricFamily jobs{"rigd_inference_jobs", "Text generation jobs, by backend and state (queued or running).", "gauge", {}};
    MetricFamily pieces{"rigd_inference_generated_tokens_total",
                        "Pieces of text (tokens) generated since the service started, by backend.", "counter", {}};
    MetricFamily rate{"rigd_inference_tokens_per_second", "The rate of the last finished job, by backend.", "gauge", {}};
    for (const inference::InferenceStats::Backend& backend : inference::InferenceStats::snapshot()) {
        jobs.add(static_cast<double>(backend.queued), {{"backend", backend.name}, {"state", "queued"}});
        jobs.add(static_cast<double>(backend.running), {{"backend", backend.name}, {"state", "running"}});
        pieces.add(static_cast<double>(backend.pieces_total), {{"backend", backend.name}});
        rate.add(backend.last_pieces_per_second, {{"backend", backend.name}});
    }
    return {jobs, pieces, rate};
}

}  // namespace

void initialise_metrics(service::Services& services) {
    long long seconds = 5;
    if (const auto value = services.settings.load_service_config().get_int("metrics", "reading_interval_seconds")) {
        // Negative values are raised to 0, and 0 makes every scrape take a new reading.
        seconds = std::max(0LL, *value);
    }
    services.metrics = std::make_unique<MetricsModule>(services.loop.get_executor(), std::chrono::seconds(seconds));

    long long energy_ms = 1000;
    if (const auto value = services.settings.load_service_config().get_int("metrics", "energy_interval_ms")) {
        // Polling is never faster than every 100 ms, so a configured 50 becomes 100.
        energy_ms = std::max(100LL, *value);
    }
    const std::shared_ptr<const dashboard::DashboardSources> sources = services.machine_sources;
    const MachinePaths machine = services.settings.machine();
    // Without machine sources the watcher gets no sample on any poll.
    std::function<std::optional<PowerSample>()> read = [sources, machine]() -> std::optional<PowerSample> {
        if (!sources) return std::nullopt;
        return read_power(*sources, machine);
    };
    asio::co_spawn(services.loop, watch_run_energy(services.workers, std::move(read), std::chrono::milliseconds(energy_ms)),
                   asio::detached);
}

void register_metrics(http::RouteGroup& group, service::Services& services) {
    MetricsModule& module = *services.metrics;
    service::Services* all = &services;
    group.get("/metrics", [&module, all](http::Request&) -> asio::awaitable<http::Response> {
        std::optional<MachineSnapshot> snapshot;
        {
            // The lock is held across the blocking reading, so scrapes that arrive meanwhile wait.
            // They then find a fresh last and reuse it instead of running the tools again.
            AsyncLock::Holder turn = co_await module.turns.acquire();
            const auto now = std::chrono::steady_clock::now();
            // A reading goes stale once the interval has passed since it ended. With 5 s, a scrape
            // 4.9 s later reuses it, and one at 5 s reads anew.
            if (!module.last || now - module.last_taken >= module.reading_interval) {
                const auto sources = all->machine_sources;
                const bool training =
                    TrainingStateManager::get_training_running() || LMMTrainingStateManager::get_training_running();
                // Without machine sources nothing is read and last keeps its earlier value. If it
                // was never set, the machine and task families are left out.
                if (sources) {
                    MachineSnapshot taken = co_await run_blocking(
                        all->workers, [&sources, training] { return take_snapshot(*sources, training); });
                    module.last = std::move(taken);
                    // Stamped after the reading finished, so the interval counts from its end.
                    module.last_taken = std::chrono::steady_clock::now();
                }
            }
            // Copied out under the lock, so the families below are built after the lock is
            // released and the next scrape can go ahead.
            snapshot = module.last;
        }
        std::vector<MetricFamily> families;
        if (snapshot) {
            families = machine_families(*snapshot);
            for (auto& family : task_families(*snapshot)) families.push_back(std::move(family));
        }
        MetricFamily energy{"rigd_training_energy_watt_hours",
                            "Energy of the current fine-tuning run so far, or of the last one, by where it was read.",
                            "gauge", {}};
        // An empty source means no energy figure. The family is still pushed, but without samples
        // exposition leaves it out.
        if (const std::string source = RunEnergy::source(); !source.empty()) {
            energy.add(RunEnergy::watt_hours(), {{"source", source}});
        }
        families.push_back(std::move(energy));
        for (auto& family : inference_families()) families.push_back(std::move(family));
        for (auto& family : HttpMetrics::families()) families.push_back(std::move(family));
        co_return http::Response::text(exposition(families), 200, kExpositionType);
    })
        .answers(200, "text/plain", boost::json::object{{"type", "string"}})
        .describe("The machine, the running tasks and the HTTP server in Prometheus' text exposition format");
}

}  // namespace rigd::metrics
