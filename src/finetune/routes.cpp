/*
 * Builds the fine-tuning module at start-up and registers its HTTP routes on a route group.
 * initialise_finetune must run first: it stores the module in services, and register_finetune
 * dereferences services.finetune and then creates the module's run services, which the start
 * route's closures hold by reference. A start request parses its body, takes the one-run claim and
 * hands both to a background task, answering at once. The end route signals the running job to
 * stop and clears the shared training state that the status route reads. Log, schedule and queue
 * routes are added by their own registration functions.
 */
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <iterator>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/utf8.hpp"
#include "finetune/module.hpp"
#include "finetune/log_routes.hpp"
#include "finetune/register.hpp"
#include "finetune/route_records.hpp"
#include "finetune/license.hpp"
#include "finetune/run_history.hpp"
#include "finetune/run_start.hpp"
#include "finetune/queue_routes.hpp"
#include "finetune/schedule_routes.hpp"
#include "http/http_error.hpp"
#include "multinode/protocol.hpp"
#include "multinode/scan_entry.hpp"
#include "service/services.hpp"
#include "telemetry/gpu.hpp"

namespace rigd::finetune {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct OptionsQuery {
    // When the query omits task, the catalogue for "LLM" is answered.
    http::Defaulted<std::string> task{"LLM"};
};
BOOST_DESCRIBE_STRUCT(OptionsQuery, (), (task))

http::Response message(const char* text) { return http::Response::json(boost::json::object{{"message", text}}); }

}  // namespace

void initialise_finetune(service::Services& services) {
    const Settings& settings = services.settings;
    // The null slot is left for register_finetune, which creates the run services once the
    // WebSocket module exists; the options are loaded with the machine's GPU count.
    auto module = std::make_unique<FinetuneModule>(FinetuneModule{
        TrainingConfig::load(settings),
        FinetuneOptions::load(settings, static_cast<int>(telemetry::get_gpu_count(settings.machine()))), nullptr,
        std::make_unique<RunQueue>(run_queue_file(settings))});
    // The multimodal catalogue is attached only when the multimodal module was set up before this
    // call.
    if (services.multimodal) module->options.set_multimodal_catalogue(services.multimodal->options);
    services.finetune = std::move(module);
}

void register_finetune(http::RouteGroup& group, service::Services& services) {
    // Dereferenced without a check, so initialise_finetune must have stored the module first.
    FinetuneModule& module = *services.finetune;
    // The WebSocket module starts after this one; the run services are completed once it exists.
    module.run_services = std::make_unique<RunServices>(
        RunServices{services.settings, module.config, *services.websockets, services.workers,
                    [&settings = services.settings] {
                        // A failed node scan reaches whoever calls this reset as a runtime_error;
                        // settings is held by reference, so services must outlive the run
                        // services.
                        if (!multinode::scan_node_fun(settings, multinode::kResetPort)) {
                            throw std::runtime_error("the node scan failed");
                        }
                    }});
    RunServices& run_services = *module.run_services;
    asio::io_context& loop = services.loop;

    // run_services and loop are captured by reference, so both must outlive every request this
    // route serves.
    group.post("/finetune_start", [&run_services, &loop](http::Request& request) -> asio::awaitable<http::Response> {
        FinetuneConfigDTO body = request.body_as<FinetuneConfigDTO>();  // a bad body waits for nothing
        std::shared_ptr<TrainingRunClaim> claim = co_await claim_run_for_start();
        // The claim moves into the background task, so the one-run slot stays taken after this
        // handler returns, until that task lets go of it.
        start_in_background<TrainingStateManager>(
            loop, std::move(claim), [&run_services, body = std::move(body)]() mutable {
                return run(run_services, std::move(body));
            });
        // The answer goes out while the run is still going; how it ends is not reported here.
        co_return message("Finetune process has been started");
    })
        .body<FinetuneConfigDTO>()
        .answers<FinetuneMessage>(200)
        .answers<http::ErrorDetail>(409)
        .describe("Start a fine-tuning run");

    group.get("/finetune_end", http::sync_handler([](http::Request&) {
        // The stop event exists only while a run has set one up; the flags are cleared at once, so
        // the status route reads false even before the run has wound down.
        if (const auto signal = TrainingStateManager::get_stop_training_event()) signal->set();
        TrainingStateManager::set_training_running(false);
        TrainingStateManager::set_tokens_per_sec(0);
        return message("Finetune process has been stopped");
    })).answers<FinetuneMessage>(200).describe("Stop the fine-tuning run");

    group.get("/finetune_status", http::sync_handler([](http::Request&) {
        return http::Response::json(boost::json::object{{"is_training_running", TrainingStateManager::get_training_running()}});
    })).answers<FinetuneStatus>(200).describe("Whether a fine-tuning run is going");

    group.get("/finetune_options", http::sync_handler([&module](http::Request& request) {
        return http::Response::json(module.options.for_task(*request.query_as<OptionsQuery>().task));
    }))
        .query<OptionsQuery>()
        .answers<std::optional<boost::json::object>>(200)  // null for a task without a catalogue
        .describe("The fine-tuning option catalogue");

    register_log_routes(group, services);

    // Served on the worker threads because list_runs reads several files for every listed run.
    group.get("/runs", http::blocking_handler(services.workers, [&services](http::Request& request) {
        const RunsQuery& query = request.query_as<RunsQuery>();
        return http::Response::json(http::to_json(list_runs(services.settings, *query.page, *query.per_page)));
    }))
        .query<RunsQuery>()
        .answers<RunsPage>(200)
        .describe("Past and current fine-tuning runs of both kinds, newest first: when, what, how they ended, the "
                  "last loss and steps, and the energy they took");

    const Settings& settings = services.settings;
    group.get("/license", http::sync_handler([&settings](http::Request& request) {
        // The licence text comes in the language the query asks for.
        return license_response(settings, *request.query_as<LicenseQuery>().lang);
    }))
        .query<LicenseQuery>()
        .answers<std::string>(200)
        .answers<http::ErrorDetail>(500)
        .describe("The user licence agreement");

    register_schedule_routes(group, services);
    register_queue_routes(group, services);
}

}  // namespace rigd::finetune
