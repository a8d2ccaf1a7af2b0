#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "common/home_relative.hpp"
#include "common/registries.hpp"
#include "datasets/dataset_files.hpp"
#include "datasets/recommendation.hpp"
#include "datasets/records.hpp"
#include "datasets/register.hpp"
#include "json/json_parse.hpp"
#include "service/services.hpp"
#include "telemetry/gpu.hpp"

namespace rigd::datasets {
namespace bj = boost::json;

namespace {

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

http::Response message(const std::string& text, int status = 200) {
    return http::Response::json(bj::object{{"message", text}}, status);
}

}  // namespace

void register_datasets(http::RouteGroup& group, service::Services& services) {
    const Settings& settings = services.settings;

    group.post("/recommend_language_and_model", http::blocking_handler(services.workers, [&settings](
                                                                          http::Request& request) {
        const auto& documents = request.body_as<Recommend_Language_Model_DTO>().UploadFile;
        try {
            const std::int64_t memory = telemetry::gpu_total_memory(settings.machine());
            const std::string language = detect_language(settings, documents);
            bj::array models;
            for (const auto& model : Recommend_models(language, memory)) models.emplace_back(model);
            return http::Response::json(bj::object{{"models", std::move(models)}});
        } catch (const std::exception& error) {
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
        if (!is_plain_name(dataset.Name)) {
            return http::Response::json(
                bj::object{{"detail", "Name must be a plain file name (not empty, no '/', not '.' or '..')"}}, 400);
        }
        const std::filesystem::path folder = home_relative(dataset.FileFolder, settings.home());
        const std::string text = dataset.ReturnJson.empty()
                                     ? LLMProduceDatasetStateManager::get_Json_content().value_or("")
                                     : dataset.ReturnJson;
        boost::system::error_code ec;
        const bj::value records = json::parse(text, ec);
        if (ec) {
            diag::print("Error: the records to save are no JSON (" + ec.message() + ")");
            return message("Saving failly");
        }
        try {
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
        const std::string folder = home_relative(*request.query_as<ShowDatasetQuery>().dataset_loc, settings.home());
        std::optional<bj::array> previews = preview_datasets(folder);
        if (!previews) return http::Response::json(bj::object{{"Result", "Showing failly"}});
        return http::Response::json(bj::object{{"Result", std::move(*previews)}});
    }))
        .query<ShowDatasetQuery>()
        .answers(200, "application/json", bj::object{{"type", "object"}})
        .describe("The first records of every dataset in a folder");
}

}  // namespace rigd::datasets
