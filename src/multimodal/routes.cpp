/*
 * Registers the multimodal fine-tuning routes: start, queue, stop, status, schedule, schedule
 * reading, resume parameters and licence. `register_multimodal` first builds the module's
 * RunServices from the LLM training settings, WebSocket module and worker pool, and the start
 * route runs `run` with these in the background. Start, stop and status share the running state
 * kept in LMMTrainingStateManager's static members. Queue and schedule hand the request as JSON to
 * the shared fine-tuning queue and schedule file, and the prepared runs read it back later.
 */
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "common/registries.hpp"
#include "finetune/license.hpp"
#include "finetune/module.hpp"
#include "finetune/queue_routes.hpp"
#include "finetune/route_records.hpp"
#include "finetune/run_start.hpp"
#include "finetune/scheduler.hpp"
#include "finetune/training_parameters.hpp"
#include "multimodal/records.hpp"
#include "multimodal/register.hpp"
#include "multimodal/scheduled_runs.hpp"
#include "multimodal/training_run.hpp"
#include "service/services.hpp"

namespace rigd::multimodal {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

http::Response message(const char* text) { return http::Response::json(bj::object{{"message", text}}); }

}  // namespace

// The route lambdas hold references into `services`, including the RunServices stored in the
// module, so all of these must outlive the registered routes.
void register_multimodal(http::RouteGroup& group, service::Services& services) {
    MultimodalModule& module = *services.multimodal;
    module.run_services = std::make_unique<finetune::RunServices>(
        finetune::RunServices{services.settings, services.finetune->config, *services.websockets, services.workers,
                              nullptr});
    finetune::RunServices& run_services = *module.run_services;
    asio::io_context& loop = services.loop;

    group.post("/LMM_finetune_start",
               [&run_services, &loop](http::Request& request) -> asio::awaitable<http::Response> {
                   // The body is parsed before a run is claimed, so a malformed request fails
                   // without taking the claim.
                   LMMFinetuneConfigDTO body = request.body_as<LMMFinetuneConfigDTO>();
                   std::shared_ptr<finetune::TrainingRunClaim> claim = co_await finetune::claim_run_for_start();
                   // The claim and the parsed body move into the background task, so the answer is
                   // sent at once while training goes on after the request has ended.
                   finetune::start_in_background<LMMTrainingStateManager>(
                       loop, std::move(claim), [&run_services, body = std::move(body)]() mutable {
                           return run(run_services, std::move(body));
                       });
                   co_return message("LMM Finetune process has been started");
               })
        .body<LMMFinetuneConfigDTO>()
        .answers<finetune::FinetuneMessage>(200)
        .answers<http::ErrorDetail>(409)
        .describe("Start a multimodal fine-tuning run");

    finetune::RunQueue& queue = *services.finetune->queue;
    group.post("/LMM_finetune_queue", http::blocking_handler(services.workers, [&queue](http::Request& request) {
        // The parsed body is turned back into a JSON object and queued under the kind
        // "multimodal", which the queue's preparer later parses again.
        const auto& body = request.body_as<LMMFinetuneConfigDTO>();
        return http::Response::json(
            http::to_json(finetune::queue_request(queue, "multimodal", http::to_json(body).as_object())));
    }))
        .body<LMMFinetuneConfigDTO>()
        .answers<finetune::QueuedAnswer>(200)
        .answers<http::ErrorDetail>(500)
        .describe("Queue a multimodal fine-tuning run (listed and removed with the fine-tuning queue)");

    group.get("/LMM_finetune_end", http::sync_handler([](http::Request&) {
        // The stop event is only set when one exists; the running flag and tokens-per-second
        // figure are reset either way, so this route always answers with the stopped message.
        if (const auto signal = LMMTrainingStateManager::get_stop_training_event()) signal->set();
        LMMTrainingStateManager::set_training_running(false);
        LMMTrainingStateManager::set_tokens_per_sec(0);
        return message("LMM Finetune process has been stopped");
    })).answers<finetune::FinetuneMessage>(200).describe("Stop the multimodal fine-tuning run");

    group.get("/LMM_finetune_status", http::sync_handler([](http::Request&) {
        return http::Response::json(bj::object{{"is_training_running", LMMTrainingStateManager::get_training_running()}});
    })).answers<finetune::FinetuneStatus>(200).describe("Whether a multimodal fine-tuning run is going");

    // The schedule file path is worked out once here and copied into both schedule routes.
    const fs::path schedule_file = finetune::schedule_file_path(services.settings);
    // A schedule file that cannot be read or written fails the route as any unexpected error does.
    const bj::object internal_error{{"type", "string"}, {"const", "Internal Server Error"}};

    group.post("/LMM_finetune_schedule",
               http::blocking_handler(services.workers, [schedule_file](http::Request& request) {
                   const auto& body = request.body_as<LMMFinetuneScheduleDTO>();
                   // The schedule request becomes an LMM schedule record before it is written as
                   // JSON, so the file holds the record's shape rather than the request's.
                   finetune::set_schedule(schedule_file, http::to_json(make_lmm_schedule_record(body)).as_object());
                   return message("Finetune schedule has been set successfully");
               }))
        .body<LMMFinetuneScheduleDTO>()
        .answers<finetune::FinetuneMessage>(200)
        .answers(500, "text/plain", internal_error)
        .describe("Book a multimodal fine-tuning run for a one-time or daily time window");

    group.get("/LMM_schedule_parameter", http::blocking_handler(services.workers, [schedule_file](http::Request&) {
        // Answers the file as it is read, so the answer may take either of the two declared
        // shapes.
        return http::Response::json(finetune::read_schedule_file(schedule_file));
    }))
        .answers_any_of<finetune::ScheduleFile, finetune::LMMScheduleFile>(200)
        .answers(500, "text/plain", internal_error)
        .describe("The fine-tuning schedule as it stands");

    group.get("/LMM_resume_training_parameters", http::sync_handler([](http::Request& request) {
        const auto& query = request.query_as<finetune::ResumeParametersQuery>();
        // Looks up the resume parameters from the checkpoint path given in the query.
        return http::Response::json(http::to_json(finetune::get_resume_training_parameters(query.checkpoint_path)));
    }))
        .query<finetune::ResumeParametersQuery>()
        .answers<finetune::ResumeTrainingParametersDTO>(200)
        .answers<http::ErrorDetail>(500)  // a parameter of the script that is not a number
        .describe("The parameters of the multimodal run that owns a checkpoint");

    const Settings& settings = services.settings;
    group.get("/LMM_license", http::sync_handler([&settings](http::Request& request) {
        return finetune::license_response(settings, *request.query_as<finetune::LicenseQuery>().lang);
    }))
        .query<finetune::LicenseQuery>()
        .answers<std::string>(200)
        .answers<http::ErrorDetail>(500)
        .describe("The user licence agreement");
}

}  // namespace rigd::multimodal
