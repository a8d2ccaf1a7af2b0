/*
 * Binds the RAG routes to the single RagModule. /rag_start and /rag_stop take the module's lock in
 * turn, so releasing the previous engine and launching a new helper never overlap another start or
 * a stop. /rag_inference takes no lock and asks whatever engine is kept. Starts and stops answer
 * with a "Result" or "ErrorMessage" JSON object.
 */
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "rag/module.hpp"
#include "rag/records.hpp"
#include "rag/register.hpp"
#include "runtime/runtime_environment.hpp"
#include "service/services.hpp"

namespace rigd::rag {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr const char* kNothingToStop = "You have not set the RAG model parameters yet, you can't stop it!";
constexpr const char* kStopped = "Successfully stop RAG";

struct ResultAnswer {
    std::string Result;
};
BOOST_DESCRIBE_STRUCT(ResultAnswer, (), (Result))

http::Response result(const std::string& text) { return http::Response::json(bj::object{{"Result", text}}); }

}  // namespace

void initialise_rag(service::Services& services) {
    // A missing environment at start-up is only printed and the module is made anyway. Each start
    // activates the environment again and reports a failure then.
    try {
        runtime::activate_validation_environment(services.settings);
    } catch (const std::exception& error) {
        diag::print(std::string("No validation environment for RAG: ") + error.what());
    }
    services.rag = std::make_unique<RagModule>(services.loop.get_executor());
}

void register_rag(http::RouteGroup& group, service::Services& services) {
    RagModule& module = *services.rag;
    const Settings& settings = services.settings;
    asio::io_context& loop = services.loop;
    asio::thread_pool& workers = services.workers;
    files::PermittedFolders& permitted = services.permitted_folders;

    group.post("/rag_start", [&module, &settings, &loop, &workers, &permitted](
                                 http::Request& request) -> asio::awaitable<http::Response> {
        // The body is read before waiting for the lock.
        const RagStartDTO& start = request.body_as<RagStartDTO>();
        AsyncLock::Holder turn = co_await module.turns.acquire();
        // The old engine's helper is ended before the new one starts, so two helpers never hold
        // models at once.
        if (module.raging) co_await module.raging->release();
        // The new engine replaces the old one even if its start then fails. Later questions then
        // find an engine without a helper and stream the failure text.
        module.raging = std::make_unique<RAGProcess>(start);
        const StartOutcome outcome = co_await module.raging->start(loop.get_executor(), workers, settings);
        if (!outcome.outcome) co_return http::Response::json(bj::object{{"ErrorMessage", outcome.break_off}});
        // The answers name the folder's media by their full paths, for the file route to serve.
        if (*outcome.outcome == kStarted) permitted.add(*module.raging->request().FileFolder);
        co_return result(*outcome.outcome);
    })
        .body<RagStartDTO>()
        .answers(200, "application/json",
                 bj::object{{"type", "object"},
                            {"properties", {{"Result", {{"type", "string"}}}, {"ErrorMessage", {{"type", "string"}}}}}})
        .describe("Add a folder's documents, images, audio and videos to the collections and load the models");

    group.post("/rag_inference", [&module, &loop](http::Request& request) -> asio::awaitable<http::Response> {
        const RagInferenseDTO& question = request.body_as<RagInferenseDTO>();
        // Before any start, the answer is the plain kNoEngine text, with status 200 and the
        // event-stream type.
        if (!module.raging) co_return http::Response::text(kNoEngine, 200, "text/event-stream; charset=utf-8");
        co_return module.raging->ask(loop.get_executor(), question);
    })
        .body<RagInferenseDTO>()
        .answers(200, "text/event-stream", bj::object{{"type", "string"}})
        .describe("The answer grounded in the nearest text chunks, then the nearest audio files, images and videos");

    group.get("/rag_stop", [&module](http::Request&) -> asio::awaitable<http::Response> {
        AsyncLock::Holder turn = co_await module.turns.acquire();
        // A stop keeps the engine object without a helper, so a second stop answers kStopped again
        // rather than kNothingToStop.
        if (!module.raging) co_return result(kNothingToStop);
        co_await module.raging->release();
        co_return result(kStopped);
    })
        .answers<ResultAnswer>(200)
        .describe("Release the RAG models");
}

}  // namespace rigd::rag
