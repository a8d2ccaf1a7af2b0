/*
 * Registers two GET routes on a fine-tuning route group. One returns the current training script's
 * parameters as a JSON object of strings; the other returns the parameters of the run that owns
 * the checkpoint named in the query, answering 500 with an error detail when such a parameter is
 * not a number.
 */
#include "finetune/log_routes.hpp"

#include <boost/describe.hpp>
#include <string>

#include "finetune/route_records.hpp"
#include "finetune/training_parameters.hpp"
#include "http/records.hpp"
#include "service/services.hpp"

namespace rigd::finetune {

void register_log_routes(http::RouteGroup& group, service::Services& services) {
    const Settings& settings = services.settings;

    // The handler holds a reference to services.settings, so the Services object must outlive
    // every handler registered here.
    group.get("/training_parameters", http::sync_handler([&settings](http::Request&) {
        return http::Response::json(get_training_parameters(settings));
    }))
        .answers(200, "application/json",  // option name to its text
                 boost::json::object{{"type", "object"},
                                     {"additionalProperties", boost::json::object{{"type", "string"}}}})
        .describe("The parameters of the current training script");

    group.get("/resume_training_parameters", http::sync_handler([](http::Request& request) {
        const auto& query = request.query_as<ResumeParametersQuery>();
        return http::Response::json(http::to_json(get_resume_training_parameters(query.checkpoint_path)));
    }))
        .query<ResumeParametersQuery>()
        .answers<ResumeTrainingParametersDTO>(200)
        .answers<http::ErrorDetail>(500)  // a parameter of the script that is not a number
        .describe("The parameters of the run that owns a checkpoint");
}

}  // namespace rigd::finetune
