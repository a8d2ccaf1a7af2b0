/*
 * Serves the OpenAI-compatible routes by turning a parsed request into a text job on the backend
 * that /load selected, then writing its pieces back either as one JSON body or as server-sent
 * events. Each generation route checks the bearer key and parses the body, then calls generate.
 * generate submits the job, fixes the Answer fields that every object of the reply repeats, and
 * passes each piece through a StopScanner before it goes out. When the scanner meets a stop
 * string, or a streaming client goes away, the job is stopped on the backend. Refusals travel as
 * ApiError and become OpenAI's error answer in the route handlers.
 */
#include <boost/json.hpp>
#include <ctime>

#include "common/diagnostics.hpp"
#include "inference/module.hpp"
#include "json/json_text.hpp"
#include "openai/openai_requests.hpp"
#include "openai/register.hpp"
#include "openai/stop_sequences.hpp"
#include "service/services.hpp"

namespace rigd::openai {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Used both when no text backend is selected and when the selected backend refuses the job, so the
// client gets the same answer in either case.
constexpr const char* kNoModel = "No text model is loaded: load one with POST /load (text-to-text)";

// Picks the response shapes: chat answers carry messages or deltas, completion answers carry plain
// text.
enum class Kind { chat, completion };

// The text backend that /load chose, holding a model.
inference::InferenceBackend& loaded_backend(inference::InferenceModule& module) {
    // Only a "text-to-text" selection with tool "llamacpp" or "transformers" counts. Any other
    // selection, including one with no tool, is answered as a 400 naming "model".
    const inference::InferenceSelection& selection = module.selection;
    if (selection.inference_type == "text-to-text" && selection.tool) {
        if (*selection.tool == "llamacpp") return *module.llamacpp;
        if (*selection.tool == "transformers") return *module.transformers;
    }
    throw ApiError(400, kNoModel, "invalid_request_error", "model", "model_not_loaded");
}

// Constant time in the key's length, so the answer's timing tells nothing about how much of a guess was right.
bool same_key(std::string_view given, std::string_view expected) {
    // A length mismatch starts difference at 1, so a guess that is a prefix of the key never
    // matches. The loop still runs over every byte of the expected key, reading 0 past the end of
    // a shorter guess. Example: given "abc" and expected "abcd" start at 1 and return false.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    return difference == 0;
}

void check_key(const std::string& key, const http::Request& request) {
    // An empty configured key leaves the routes open, and no header is read.
    if (key.empty()) return;
    const auto header = request.header("authorization");
    const std::string_view prefix = "Bearer ";
    // The header must begin with exactly "Bearer " and the rest must equal the key. A missing
    // header, another scheme and a wrong key all get the same 401.
    if (!header || !header->starts_with(prefix) || !same_key(header->substr(prefix.size()), key)) {
        throw ApiError(401, "Incorrect API key provided", "invalid_request_error", std::nullopt, "invalid_api_key");
    }
}

// total_tokens is computed here rather than read from the backend: 12 prompt and 30 completion
// tokens give 42.
bj::object usage_of(const inference::GenerationUsage& usage) {
    return {{"prompt_tokens", usage.prompt_tokens},
            {"completion_tokens", usage.completion_tokens},
            {"total_tokens", usage.prompt_tokens + usage.completion_tokens}};
}

// Fields that every object of one answer repeats, so all chunks of a stream share one id, creation
// time and model.
struct Answer {
    Kind kind;
    std::string id;
    long long created;
    std::string model;
};

// finish_reason is a JSON value so that stream chunks can carry null until the last one. A
// completion choice has one form, streamed or not. A chat choice is a "delta" when streamed, where
// only the first carries the role, and a whole "message" otherwise.
bj::object choice(const Answer& answer, const std::string& text, bj::value finish_reason, bool stream, bool first) {
    if (answer.kind == Kind::completion) {
        return {{"text", text}, {"index", 0}, {"logprobs", nullptr}, {"finish_reason", std::move(finish_reason)}};
    }
    bj::object content{{"content", text}};
    if (first) content = {{"role", "assistant"}, {"content", text}};
    if (stream) return {{"index", 0}, {"delta", std::move(content)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish_reason)}};
    return {{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"logprobs", nullptr},
            {"finish_reason", std::move(finish_reason)}};
}

// Completions are "text_completion" whether streamed or not; only chat tells chunks apart from the
// whole object.
bj::object envelope(const Answer& answer, bool stream, bj::array choices) {
    const char* object = answer.kind == Kind::chat ? (stream ? "chat.completion.chunk" : "chat.completion")
                                                   : "text_completion";
    return {{"id", answer.id}, {"object", object}, {"created", answer.created}, {"model", answer.model},
            {"choices", std::move(choices)}};
}

// One server-sent event: the JSON on a single "data:" line, ended by a blank line.
std::string event(const bj::value& value) { return "data: " + json::dump(value) + "\n\n"; }

// The backend's stop takes an optional job id, so the id is wrapped here for the body coroutines.
asio::awaitable<void> stop_job(inference::InferenceBackend& backend, long long id) {
    const std::optional<long long> job = id;
    co_await backend.stop(job);
}

http::Response generate(inference::InferenceModule& module, Kind kind, const GenerationRequest& request) {
    // Throws before anything is written, so the route can still answer 400 when no text model is
    // selected.
    inference::InferenceBackend& backend = loaded_backend(module);
    std::optional<inference::TextJob> submitted = backend.submit_text_job(request.job);
    // A selected backend can still return no job, which is answered the same as having no model.
    if (!submitted) throw ApiError(400, kNoModel, "invalid_request_error", "model", "model_not_loaded");
    const inference::TextJob job = *submitted;
    // The id is built from the backend's job id: job 7 gives "chatcmpl-7" for chat and "cmpl-7"
    // for completions. created is Unix seconds at submission. An empty requested model falls back
    // to the backend's model name.
    const Answer answer{kind, (kind == Kind::chat ? "chatcmpl-" : "cmpl-") + std::to_string(job.id),
                        static_cast<long long>(std::time(nullptr)),
                        request.model.empty() ? backend.model_name() : request.model};
    // Shared so the scanner survives generate's return and keeps its held text and stopped state
    // inside the body coroutine.
    auto scanner = std::make_shared<StopScanner>(request.stop);

    if (!request.stream) {
        // The whole answer is also written by a body coroutine that runs after generate returns;
        // it gathers every piece and then writes a single JSON object.
        return http::Response::stream("application/json", [&backend, job, answer, scanner](
                                                                http::BodyWriter& writer) -> asio::awaitable<void> {
            std::string text;
            // Pieces are still read after a stop string until the queue ends. The scanner returns
            // nothing for them, so the stop only asks the backend to end early.
            while (auto piece = co_await job.pieces->next()) {
                text += scanner->feed(*piece);
                if (scanner->stopped()) co_await stop_job(backend, job.id);
            }
            // Text held back as a possible start of a stop string is released here only when no
            // stop was met.
            text += scanner->finish();
            std::string body;
            // A failed job replaces the completion with OpenAI's error object of type
            // server_error.
            if (job.result->error) {
                body = json::dump(bj::object{{"error", {{"message", *job.result->error}, {"type", "server_error"},
                                                        {"param", nullptr}, {"code", nullptr}}}});
            } else {
                // A stop string met here reports "stop", whatever finish_reason the backend gave.
                const std::string finish = scanner->stopped() ? "stop" : job.result->usage.finish_reason;
                bj::object whole = envelope(answer, false, bj::array{choice(answer, text, bj::string(finish), false, false)});
                whole["usage"] = usage_of(job.result->usage);
                body = json::dump(whole);
            }
            co_await writer.write(body);
        });
    }

    const bool include_usage = request.include_usage;
    http::Response response = http::Response::stream(
        "text/event-stream; charset=utf-8",
        [&backend, job, answer, scanner, include_usage](http::BodyWriter& writer) -> asio::awaitable<void> {
            // here turns false once a write fails, which means the client closed the stream.
            bool here = true;
            // Chat streams open with an empty delta carrying the role; completions have no opening
            // chunk.
            if (answer.kind == Kind::chat) {
                const std::string opening = event(envelope(answer, true, bj::array{choice(answer, "", nullptr, true, true)}));
                here = co_await writer.write(opening);
            }
            while (here) {
                std::optional<std::string> piece = co_await job.pieces->next();
                if (!piece) break;
                const std::string text = scanner->feed(*piece);
                // A piece wholly held back by the scanner sends no event, so the stream pauses
                // while a possible stop string is still being completed.
                if (!text.empty()) {
                    const std::string chunk = event(envelope(answer, true, bj::array{choice(answer, text, nullptr, true, false)}));
                    here = co_await writer.write(chunk);
                }
                if (scanner->stopped()) co_await stop_job(backend, job.id);
            }
            if (!here) {
                // A client that closed its stream wants no more: the job ends too.
                co_await stop_job(backend, job.id);
                co_return;
            }
            // Held-back text goes out as one more delta before the finishing chunk.
            if (const std::string rest = scanner->finish(); !rest.empty()) {
                const std::string chunk = event(envelope(answer, true, bj::array{choice(answer, rest, nullptr, true, false)}));
                co_await writer.write(chunk);
            }
            // A failed job ends with one error event instead of a finishing chunk; [DONE] still
            // follows.
            if (job.result->error) {
                const std::string failure = event(bj::object{{"error", {{"message", *job.result->error},
                                                                         {"type", "server_error"},
                                                                         {"param", nullptr},
                                                                         {"code", nullptr}}}});
                co_await writer.write(failure);
            } else {
                // The finishing chunk has empty text and carries the finish reason.
                const std::string finish = scanner->stopped() ? "stop" : job.result->usage.finish_reason;
                const std::string last =
                    event(envelope(answer, true, bj::array{choice(answer, "", bj::string(finish), true, false)}));
                co_await writer.write(last);
                // The usage chunk has an empty choices array and comes after the finishing chunk
                // and before [DONE].
                if (include_usage) {
                    bj::object usage = envelope(answer, true, bj::array{});
                    usage["usage"] = usage_of(job.result->usage);
                    const std::string chunk = event(usage);
                    co_await writer.write(chunk);
                }
            }
            // Every stream the client did not abandon ends with the [DONE] line, whether or not
            // the job failed.
            co_await writer.write("data: [DONE]\n\n");
        });
    // Only streamed answers carry the job id as a header; the whole-answer return above sets none.
    response.set_header("X-Job-Id", std::to_string(job.id));
    return response;
}

// {"error": {"message": ..., "type": ...}}
const bj::value& error_schema() {
    // Parsed once, on first use, and kept for the life of the process; it documents the error
    // answers of the routes.
    static const bj::value schema = bj::parse(
        R"({"type": "object", "properties": {"error": {"type": "object", "properties": {)"
        R"("message": {"type": "string"}, "type": {"type": "string"}}}}})");
    return schema;
}

}  // namespace

// The key is read from the settings once, when the routes are registered.
void register_openai(http::RouteGroup& group, service::Services& services) {
    inference::InferenceModule& module = *services.inference;
    const std::string key = services.settings.load_service_config().get_or("openai", "api_key", "");

    group.get("/v1/models", [&module, key](http::Request& request) -> asio::awaitable<http::Response> {
        try {
            check_key(key, request);
            bj::array models;
            // loaded_backend throws ApiError when there is no model. The inner catch turns that
            // into an empty list, so the outer catch only handles the key check's 401.
            try {
                const std::string name = loaded_backend(module).model_name();
                // A backend whose model name is empty also gives an empty list.
                if (!name.empty()) {
                    models.push_back(bj::object{{"id", name}, {"object", "model"}, {"created", 0}, {"owned_by", "rigd"}});
                }
            } catch (const ApiError&) {
                // No text model: an empty list.
            }
            co_return http::Response::json(bj::object{{"object", "list"}, {"data", std::move(models)}});
        } catch (const ApiError& error) {
            co_return error_answer(error);
        }
    })
        .answers(200, "application/json", bj::object{{"type", "object"}})
        .answers(401, "application/json", error_schema())
        .describe("The loaded text model, as OpenAI's model list");

    // Both generation routes share one handler and differ only in the parser and the Kind passed.
    for (const auto& [path, kind] : {std::pair{"/v1/chat/completions", Kind::chat}, std::pair{"/v1/completions", Kind::completion}}) {
        group.post(path, [&module, key, kind](http::Request& request) -> asio::awaitable<http::Response> {
            try {
                check_key(key, request);
                // Any ApiError from the key check, the parser or generate becomes OpenAI's error
                // answer; other exceptions leave the handler.
                const GenerationRequest parsed = kind == Kind::chat ? chat_request(request.body) : completion_request(request.body);
                co_return generate(module, kind, parsed);
            } catch (const ApiError& error) {
                co_return error_answer(error);
            }
        })
            .answers(200, "application/json", bj::object{{"type", "object"}})
            .answers(200, "text/event-stream", bj::object{{"type", "string"}})
            .answers(400, "application/json", error_schema())
            .answers(401, "application/json", error_schema())
            .describe(kind == Kind::chat ? "OpenAI's chat completions over the loaded text model"
                                         : "OpenAI's text completions over the loaded text model");
    }
}

}  // namespace rigd::openai
