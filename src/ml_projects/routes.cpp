/*
 * Builds the project module and binds the project HTTP routes to it. `initialise_ml_projects` must
 * run first, because `register_ml_projects` dereferences the module it makes. Catalogue routes
 * answer inline. Routes that touch disk or processes run on the worker pool through
 * `blocking_handler`. Creation returns at once with a stream of progress events. Each route
 * declares its body, query and answer records, from which parsing and the schema are derived.
 */
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "http/http_error.hpp"
#include "ml_projects/annotation_tool.hpp"
#include "ml_projects/conda_commands.hpp"
#include "ml_projects/creation_stream.hpp"
#include "ml_projects/jupyter_launch.hpp"
#include "ml_projects/module.hpp"
#include "ml_projects/problem_catalogue.hpp"
#include "ml_projects/project_folders.hpp"
#include "ml_projects/records.hpp"
#include "ml_projects/register.hpp"
#include "ml_projects/standard_answer.hpp"
#include "service/services.hpp"

namespace rigd::ml_projects {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Declares, for the schema, the 200 answer of /get_problems_detail; the handler builds the same
// fields by hand.
struct ProblemDetail {
    bool success;
    bj::value data;
};
BOOST_DESCRIBE_STRUCT(ProblemDetail, (), (success, data))

struct ProblemRefusal {
    bool success;
    std::string message;
};
// Declares the 400 answer of /get_problems_detail, which has a message but no data field.
BOOST_DESCRIBE_STRUCT(ProblemRefusal, (), (success, message))

}  // namespace

// A failed root creation is only warned about; the module is still made, and /get_all_projects
// then answers "No project directory".
void initialise_ml_projects(service::Services& services) {
    const fs::path root = process_home() / "ML_projects";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) diag::warning("Cannot create the project root " + root.string() + ": " + ec.message());
    services.ml_projects = std::make_unique<MlProjectsModule>(services.settings, services.loop, root);
}

// Handlers capture the module by reference, so it must outlive the routes.
void register_ml_projects(http::RouteGroup& group, service::Services& services) {
    asio::thread_pool& workers = services.workers;
    MlProjectsModule& module = *services.ml_projects;

    group.get("/get_all_problems", http::sync_handler([](http::Request&) {
        return standard_response(200, true, "All problems retrieved", problem_categories());
    }))
        .answers<StandardAnswer>(200)
        .describe("The machine-learning problem categories");

    // An unknown category gets a 400 with the refusal shape rather than a `standard_response`.
    group.post("/get_problems_detail", http::sync_handler([](http::Request& request) {
        const int category = request.body_as<ProblemCategoryRequestest>().problem_category;
        std::optional<bj::value> details = problem_details(category);
        if (!details) {
            return http::Response::json(bj::object{{"success", false}, {"message", "Invalid problem category"}}, 400);
        }
        return http::Response::json(bj::object{{"success", true}, {"data", std::move(*details)}});
    }))
        .body<ProblemCategoryRequestest>()
        .answers<ProblemDetail>(200)
        .answers<ProblemRefusal>(400)
        .describe("The packages and algorithms of a problem category");

    // Installing the annotation tool may take long, hence the worker pool. Its exceptions become a
    // 500 with the message.
    group.post("/check_or_install_label_env", http::blocking_handler(workers, [&module](http::Request& request) {
        const int category = request.body_as<ProblemCategoryRequestest>().problem_category;
        const std::optional<AnnotationTool> tool = annotation_tool(category);
        if (!tool) return standard_response(400, false, "Invalid problem_category");
        try {
            return standard_response(200, true, check_or_install_label_env(module, *tool));
        } catch (const std::exception& error) {
            return standard_response(500, false, std::string("Error: ") + error.what());
        }
    }))
        .body<ProblemCategoryRequestest>()
        .answers<StandardAnswer>(200)
        .answers<StandardAnswer>(400)
        .answers<StandardAnswer>(500)
        .describe("Install the category's annotation tool when missing, and start it");

    // The body is parsed before the stream starts; the creation itself runs inside
    // `creation_stream` while the response is being sent.
    group.post("/create_project", [&module](http::Request& request) -> asio::awaitable<http::Response> {
        co_return http::Response::stream("text/event-stream", creation_stream(module, request.body_as<ProjectInfo>()));
    })
        .body<ProjectInfo>()
        .answers(200, "text/event-stream", bj::object{{"type", "string"}})
        .describe("Create a project: example, environment, kernel and JupyterLab, as a stream of progress events");

    // A cancel during creation removes the folder by slug prefix; the creation's next existence
    // check then stops it.
    group.post("/cancel_project", http::blocking_handler(workers, [&module](http::Request& request) {
        const std::string& name = request.body_as<ProjectNameRequest>().project_name;
        try {
            delete_project(module, name);
            return standard_response(200, true, "Project '" + name + "' forcibly canceled and deleted.");
        } catch (const std::exception& error) {
            return standard_response(500, false, std::string("Failed to cancel project: ") + error.what());
        }
    }))
        .body<ProjectNameRequest>()
        .answers<StandardAnswer>(200)
        .answers<StandardAnswer>(500)
        .describe("Cancel a project being created (or delete a created one)");

    // Same procedure as cancelling; only the messages differ.
    group.post("/delete_project", http::blocking_handler(workers, [&module](http::Request& request) {
        const std::string& name = request.body_as<ProjectNameRequest>().project_name;
        try {
            delete_project(module, name);
            return standard_response(200, true, "Project '" + name + "' deleted successfully.");
        } catch (const std::exception& error) {
            return standard_response(500, false, std::string("Error deleting project: ") + error.what());
        }
    }))
        .body<ProjectNameRequest>()
        .answers<StandardAnswer>(200)
        .answers<StandardAnswer>(500)
        .describe("Delete a project with its environment, kernel and servers");

    group.get("/get_all_projects", http::blocking_handler(workers, [&module](http::Request&) {
        std::error_code ec;
        // Checked first because `list_projects` throws on a missing root; this case answers 200
        // with an empty array.
        if (!fs::exists(module.project_root(), ec)) return standard_response(200, true, "No project directory", bj::array{});
        try {
            return standard_response(200, true, "All projects retrieved", list_projects(module.project_root()));
        } catch (const std::exception& error) {
            return standard_response(500, false, std::string("Error retrieving projects: ") + error.what());
        }
    }))
        .answers<StandardAnswer>(200)
        .answers<StandardAnswer>(500)
        .describe("The created projects");

    group.post("/open_project", http::blocking_handler(workers, [&module](http::Request& request) {
        const std::string& name = request.body_as<ProjectNameRequest>().project_name;
        try {
            const std::optional<FoundProject> project = find_project(module.project_root(), name);
            if (!project) return standard_response(404, false, "Project not found");
            const bj::value* key = project->metadata.if_contains("env_hash");
            // The environment is env_hash, or the folder name when that is missing or not a
            // string, matching `delete_project`.
            const std::string environment =
                key != nullptr && key->is_string() ? std::string(key->as_string()) : project->folder.filename().string();
            start_jupyter(module, project->folder, get_free_port(), environment);
            return standard_response(200, true, name + " opened successfully");
        } catch (const std::exception& error) {
            return standard_response(500, false, std::string("Error opening project: ") + error.what());
        }
    }))
        .body<ProjectNameRequest>()
        .answers<StandardAnswer>(200)
        .answers<StandardAnswer>(404)
        .answers<StandardAnswer>(500)
        .describe("Start JupyterLab for a project and open it in a browser");

    // The current name comes from the body and the new one from the query string. A missing
    // project is a 404; write errors are a 500.
    group.post("/modify_project", http::blocking_handler(workers, [&module](http::Request& request) {
        const std::string& name = request.body_as<ProjectNameRequest>().project_name;
        const std::string& new_name = request.query_as<NewNameQuery>().new_name;
        try {
            if (!rename_project(module.project_root(), name, new_name)) {
                return standard_response(404, false, "Project not found");
            }
            return standard_response(200, true, name + " renamed to " + new_name);
        } catch (const std::exception& error) {
            return standard_response(500, false, std::string("Error renaming project: ") + error.what());
        }
    }))
        .body<ProjectNameRequest>()
        .query<NewNameQuery>()
        .answers<StandardAnswer>(200)
        .answers<StandardAnswer>(404)
        .answers<StandardAnswer>(500)
        .describe("Rename a project");
}

}  // namespace rigd::ml_projects
