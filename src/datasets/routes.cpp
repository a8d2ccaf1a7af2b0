/*
 * Registers the dataset module's routes. Start and end share module.current_run, the registry's
 * running flag and its stop signal. Start checks the name, refuses while a run is going, removes
 * the old dataset file, launches the run and answers with its progress stream. End cancels the
 * current run, waits for its end, sets the stop signal and answers the records in the file.
 * Recommendation, saving and preview run on the worker pool through blocking_handler. Of those,
 * only the recommendation turns an exception into an answer.
 */
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/home_relative.hpp"
#include "common/registries.hpp"
#include "common/worker_pool.hpp"
#include "datasets/dataset_files.hpp"
#include "datasets/module.hpp"
#include "datasets/production_file.hpp"
#include "datasets/production_lines.hpp"
#include "datasets/production_stream.hpp"
#include "datasets/recommendation.hpp"
#include "datasets/records.hpp"
#include "datasets/register.hpp"
#include "http/http_error.hpp"
#include "json/json_parse.hpp"
#include "runtime/runtime_environment.hpp"
#include "service/services.hpp"
#include "telemetry/gpu.hpp"

namespace rigd::datasets {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The answer shapes here are used only by the route descriptions; the handlers build the same
// objects by hand.
struct SavingAnswer {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(SavingAnswer, (), (message))

struct RecommendedModels {
    std::vector<std::string> models;
};
BOOST_DESCRIBE_STRUCT(RecommendedModels, (), (models))

struct RecommendationFailure {
    std::string detail;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(RecommendationFailure, (), (detail, message))

struct Refusal {
    std::string detail;
};
BOOST_DESCRIBE_STRUCT(Refusal, (), (detail))

constexpr const char* kNotPlainName = "Name must be a plain file name (not empty, no '/', not '.' or '..')";
constexpr const char* kRunGoing =
    "A dataset production is already going: stop it (GET /llm_produce_dataset_end) before starting another";

// Each line of the progress stream, for the API description.
const bj::value& progress_line_schema() {
    // Result is nullable because progress lines carry null, and error only appears on the 500
    // line.
    static const bj::value schema = {{"type", "object"},
                                     {"properties",
                                      {{"Result", {{"type", "array"}, {"nullable", true}}},
                                       {"percentage", {{"type", "number"}}},
                                       {"error", {{"type", "string"}}},
                                       {"status_code", {{"type", "integer"}}}}}};
    return schema;
}

// The plain {"message": text} answer of the saving route, 200 unless another status is given.
http::Response message(const std::string& text, int status = 200) {
    return http::Response::json(bj::object{{"message", text}}, status);
}

}  // namespace

void initialise_datasets(service::Services& services) {
    const Settings& settings = services.settings;
    try {
        // An existing folder is no error here. Any other failure is printed and the service still
        // starts.
        fs::create_directories(datasets_folder(settings));
    } catch (const std::exception& error) {
        diag::print(std::string("Error creating the datasets folder: ") + error.what());
    }
    // The recommendation runs the worker's language detection with the environment's libraries.
    try {
        // The activated environment is not kept here; a failure is only printed, and the
        // recommendation's own activation meets it again.
        runtime::activate_validation_environment(settings);
    } catch (const std::exception& error) {
        diag::print(std::string("No validation environment for dataset production: ") + error.what());
    }
    // The module is made even when both steps above failed, so register_datasets can always
    // dereference it.
    services.datasets = std::make_unique<DatasetsModule>();
}

void register_datasets(http::RouteGroup& group, service::Services& services) {
    const Settings& settings = services.settings;
    DatasetsModule& module = *services.datasets;
    asio::thread_pool& workers = services.workers;
    asio::io_context& loop = services.loop;

    group.post("/llm_produce_dataset_start", [&settings, &module, &workers, &loop](
                                                  http::Request& request) -> asio::awaitable<http::Response> {
        LlmProductDatasetDTO production = request.body_as<LlmProductDatasetDTO>();
        // The name becomes a file name in the datasets folder, so separators and dot names are
        // refused before any path is built.
        if (!is_plain_name(production.Name)) throw http::HttpError(400, kNotPlainName);
        // A run that ended, or none at all, lets a new start through; a run still going answers
        // 409.
        if (module.current_run && !module.current_run->done()) throw http::HttpError(409, kRunGoing);
        // On the loop (one unlink), so no other start slips in between the check and the run.
        const fs::path file = production_file(settings, production.Name);
        std::error_code ec;
        // A missing file leaves ec clear. The old file is removed so the new run's progress counts
        // only its own records, not the last run's.
        fs::remove(file, ec);
        if (ec) diag::print("Error removing the older " + file.string() + ": " + ec.message());
        // The flag is set before launch so it already reads running during the run's settle pause.
        LLMProduceDatasetStateManager::set_producing_running(true);
        // The new run replaces the previous one, which the check above showed is done.
        module.current_run = ProductionRun::launch(settings, workers, loop.get_executor(), std::move(production));
        // The stream's RunOwner cancels the run when the client leaves, so the flag is cleared
        // again by the run's own end.
        co_return progress_stream(settings, workers, module.current_run);
    })
        .body<LlmProductDatasetDTO>()
        .answers(200, kProgressStreamType, progress_line_schema())
        .answers<Refusal>(400)
        .answers<Refusal>(409)
        .describe("Produce question-and-answer records from documents with a model: progress lines every half "
                  "second, then the records");

    group.get("/llm_produce_dataset_end", [&settings, &module, &workers](http::Request&) -> asio::awaitable<http::Response> {
        // The copy keeps the run alive while it is awaited, even if a new start replaces
        // current_run meanwhile.
        const std::shared_ptr<ProductionRun> run = module.current_run;
        if (run) {
            run->cancel();
            co_await run->ended();
        }
        // This is cleared even when no run was ever started, so end always leaves the registry
        // saying not running.
        LLMProduceDatasetStateManager::set_producing_running(false);
        // The stop signal is set even after the run has ended, for any other watcher of the
        // registry's event.
        if (const StopSignalPtr signal = LLMProduceDatasetStateManager::get_stop_producing_event()) signal->set();
        // With no run, there is no file name to read, so the answer is an empty list.
        if (!run) co_return http::Response::json(bj::object{{"message", bj::array{}}});
        const fs::path file = production_file(settings, run->name());
        // The file is read instead of run->records(), so a cancelled run still answers the records
        // written so far.
        bj::array records = co_await run_blocking(workers, [&file] { return read_records(file); });
        co_return http::Response::json(bj::object{{"message", std::move(records)}});
    })
        .answers(200, "application/json",
                 bj::object{{"type", "object"}, {"properties", {{"message", {{"type", "array"}}}}}})
        .describe("Stop the dataset production and answer the records produced so far");

    group.post("/recommend_language_and_model", http::blocking_handler(services.workers, [&settings](
                                                                          http::Request& request) {
        const auto& documents = request.body_as<Recommend_Language_Model_DTO>().UploadFile;
        try {
            // The total GPU memory in GB, compared with the table's tier thresholds.
            const std::int64_t memory = telemetry::gpu_total_memory(settings.machine());
            const std::string language = detect_language(settings, documents);
            bj::array models;
            for (const auto& model : Recommend_models(language, memory)) models.emplace_back(model);
            return http::Response::json(bj::object{{"models", std::move(models)}});
        } catch (const std::exception& error) {
            // what() already carries its own layers. For example, an unknown language answers
            // "ErrorMessage: 500: 500: ERROR in Recommend_models(): 500: Not support the
            // language".
            return http::Response::json(
                bj::object{{"detail", ""}, {"message", std::string("ErrorMessage: 500: ") + error.what()}}, 500);
        }
    }))
        .body<Recommend_Language_Model_DTO>()
        .answers<RecommendedModels>(200)
        .answers<RecommendationFailure>(500)
        .describe("Models that suit the documents' language and this machine's GPU memory");

    group.post("/save_dataset", http::blocking_handler(services.workers, [&settings](http::Request& request) {
        const ReturnDatasetDTO& dataset = request.body_as<ReturnDatasetDTO>();
        // The name is checked as in start, since it becomes <Name>.json in the chosen folder.
        if (!is_plain_name(dataset.Name)) return http::Response::json(bj::object{{"detail", kNotPlainName}}, 400);
        const std::filesystem::path folder = home_relative(dataset.FileFolder, settings.home());
        // Empty ReturnJson falls back to the registry's stored JSON content, or to an empty text
        // when none is stored.
        const std::string text = dataset.ReturnJson.empty()
                                     ? LLMProduceDatasetStateManager::get_Json_content().value_or("")
                                     : dataset.ReturnJson;
        boost::system::error_code ec;
        const bj::value records = json::parse(text, ec);
        // Unparsable records answer 200 with "Saving failly" rather than an error status.
        if (ec) {
            diag::print("Error: the records to save are no JSON (" + ec.message() + ")");
            return message("Saving failly");
        }
        try {
            // Failures of writing and of enrolment are each printed and leave the answer at
            // "Saving successfully".
            write_dataset(folder, dataset.Name, records);
        } catch (const std::exception& error) {
            diag::print(std::string("Error: Can't save json! (An unexpected error occurred: ") + error.what() + ")");
        }
        try {
            enroll_dataset(folder, dataset.Name);
        } catch (const std::exception& error) {
            diag::print(std::string("Error: Can't enroll new dataset to the dataset_info! (An unexpected error occurred: ") +
                        error.what() + ")");
        }
        return message("Saving successfully");
    }))
        .body<ReturnDatasetDTO>()
        .answers<SavingAnswer>(200)
        .answers<Refusal>(400)
        .describe("Save produced records as a dataset and enrol it in the folder's dataset_info.json");

    group.get("/show_dataset", http::blocking_handler(services.workers, [&settings](http::Request& request) {
        // The folder defaults to the query's declared default, with "~/" resolved against the
        // settings' home.
        const std::string folder = home_relative(*request.query_as<ShowDatasetQuery>().dataset_loc, settings.home());
        std::optional<bj::array> previews = preview_datasets(folder);
        // When the folder cannot be previewed, Result holds a text instead of a list, still with
        // status 200.
        if (!previews) return http::Response::json(bj::object{{"Result", "Showing failly"}});
        return http::Response::json(bj::object{{"Result", std::move(*previews)}});
    }))
        .query<ShowDatasetQuery>()
        .answers(200, "application/json", bj::object{{"type", "object"}})
        .describe("The first records of every dataset in a folder");
}

}  // namespace rigd::datasets
