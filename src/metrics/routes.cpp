#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/worker_pool.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/module.hpp"
#include "metrics/register.hpp"
#include "service/services.hpp"

namespace rigd::metrics {
namespace asio = boost::asio;

void initialise_metrics(service::Services& services) {
    long long seconds = 5;
    if (const auto value = services.settings.load_service_config().get_int("metrics", "reading_interval_seconds")) {
        seconds = std::max(0LL, *value);
    }
    services.metrics = std::make_unique<MetricsModule>(services.loop.get_executor(), std::chrono::seconds(seconds));
}

void register_metrics(http::RouteGroup& group, service::Services& services) {
    MetricsModule& module = *services.metrics;
    service::Services* all = &services;
    group.get("/metrics", [&module, all](http::Request&) -> asio::awaitable<http::Response> {
        std::optional<MachineSnapshot> snapshot;
        {
            AsyncLock::Holder turn = co_await module.turns.acquire();
            const auto now = std::chrono::steady_clock::now();
            if (!module.last || now - module.last_taken >= module.reading_interval) {
                const auto sources = all->machine_sources;
                const bool training =
                    TrainingStateManager::get_training_running() || LMMTrainingStateManager::get_training_running();
                if (sources) {
                    MachineSnapshot taken = co_await run_blocking(
                        all->workers, [&sources, training] { return take_snapshot(*sources, training); });
                    module.last = std::move(taken);
                    module.last_taken = std::chrono::steady_clock::now();
                }
            }
            snapshot = module.last;
        }
        std::vector<MetricFamily> families;
        if (snapshot) {
            families = machine_families(*snapshot);
            for (auto& family : task_families(*snapshot)) families.push_back(std::move(family));
        }
        for (auto& family : HttpMetrics::families()) families.push_back(std::move(family));
        co_return http::Response::text(exposition(families), 200, kExpositionType);
    })
        .answers(200, "text/plain", boost::json::object{{"type", "string"}})
        .describe("The machine, the running tasks and the HTTP server in Prometheus' text exposition format");
}

}  // namespace rigd::metrics
