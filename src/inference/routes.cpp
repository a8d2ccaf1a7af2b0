/*
 * Registers the inference HTTP routes over the module's shared selection. /load stores the chosen
 * kind (and text tool) and passes the request to the matching backend, and /unload, /inference and
 * /stop_inference read that selection back to find the backend to call. Backend answers become
 * {"message"} on 200 or {"detail", "message"} otherwise, and any exception becomes a 500 carrying
 * its text. The three query routes do their work on the worker pool through blocking_handler.
 */
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "inference/inference_base.hpp"
#include "inference/module.hpp"
#include "inference/records.hpp"
#include "inference/register.hpp"
#include "service/services.hpp"

namespace rigd::inference {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Shapes declared only for the route schema; the handlers build the same JSON by hand.
struct InferenceMessage {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(InferenceMessage, (), (message))

// A backend's refusal or failure, and an error outside the backends.
struct InferenceFailure {
    std::string detail;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(InferenceFailure, (), (detail, message))

struct RecommendedTool {
    std::string text_to_text_type;
    std::optional<long long> gpu_offload;
    std::optional<long long> n_threads;
};
BOOST_DESCRIBE_STRUCT(RecommendedTool, (), (text_to_text_type, gpu_offload, n_threads))

constexpr const char* kNotLoaded = "You didn't load model";

http::Response message(const std::string& text, int status = 200) {
    return http::Response::json(bj::object{{"message", text}}, status);
}

// A 200 keeps only the message; any other status adds an empty detail, matching the
// InferenceFailure shape.
http::Response answer(const BackendAnswer& answer) {
    if (answer.status == 200) return message(answer.message);
    return http::Response::json(bj::object{{"detail", ""}, {"message", answer.message}}, answer.status);
}

http::Response failure(const std::string& text, int status) {
    return http::Response::json(bj::object{{"detail", ""}, {"message", text}}, status);
}

// A failure no backend answered for.
struct InternalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every caught exception is answered with status 500 and its what() text after a fixed prefix,
// under "message".
http::Response internal_error(const std::exception& error) {
    return message(std::string("內部錯誤: ") + error.what(), 500);
}

// The text backend the selection names; "ktransformers" has none.
InferenceBackend& text_backend(InferenceModule& module, const std::string& tool) {
    // Compared by value; "ktransformers" and any other name throw, which the routes turn into a
    // 500.
    if (tool == "llamacpp") return *module.llamacpp;
    if (tool == "transformers") return *module.transformers;
    throw InternalError("no backend serves " + tool);
}

InferenceBackend& media_backend(InferenceModule& module, const std::string& kind) {
    if (kind == kTextToImage) return *module.text_to_image;
    if (kind == kTextToVideo) return *module.text_to_video;
    // Any kind other than image or video falls to image-with-text, so callers first check
    // is_media_kind or rely on a stored selection.
    return *module.image_text_to_text;
}

bool is_media_kind(const std::string& kind) {
    return kind == kTextToImage || kind == kTextToVideo || kind == kImageTextToText;
}

bj::value optional_number(const std::optional<long long>& value) {
    return value ? bj::value(*value) : bj::value(nullptr);
}

// Stream bodies are described to the schema as plain strings.
const bj::object kStreamSchema{{"type", "string"}};
// Without a model, or with a selection no backend serves: {"message": ...}, a JSON text, or null.
const bj::object kPlainAnswerSchema{
    {"anyOf", bj::array{bj::object{{"type", "object"},
                                   {"properties", bj::object{{"message", bj::object{{"type", "string"}}}}},
                                   {"required", bj::array{"message"}}},
                        bj::object{{"type", "string"}}, bj::object{{"type", "null"}}}}};

}  // namespace

void register_inference(http::RouteGroup& group, service::Services& services) {
    InferenceModule& module = *services.inference;
    InferenceSelection& selection = module.selection;

    group.post("/load", [&module, &selection](http::Request& request) -> asio::awaitable<http::Response> {
        // The body is parsed outside the try, so its parse errors do not pass through
        // internal_error.
        const LoadModel load = request.body_as<LoadModel>();
        try {
            // The selection moves before the load is tried and stays moved when it fails.
            const std::string kind = load.inference_type->value;
            selection.inference_type = kind;
            InferenceBackend* backend = nullptr;
            if (kind == kTextToText) {
                // The tool is stored before text_backend looks it up, so a tool with no backend,
                // such as ktransformers, stays selected even though the lookup throws.
                selection.tool = load.text_to_text_type->value;
                backend = &text_backend(module, *selection.tool);
            } else if (is_media_kind(kind)) {
                backend = &media_backend(module, kind);
            } else {
                // Reached only for a kind neither branch recognizes; the selection already holds
                // it.
                co_return message("未知的 inference_type", 400);
            }
            // The backend receives the whole request, save_path and sampling included, and its
            // status passes through answer unchanged.
            const BackendAnswer result = co_await backend->load(load);
            co_return answer(result);
        } catch (const std::exception& error) {
            co_return internal_error(error);
        }
    })
        .body<LoadModel>()
        .answers<InferenceMessage>(200)
        .answers<InferenceFailure>(404)
        .answers<InferenceFailure>(500)
        .answers<InferenceMessage>(500)
        .describe("Load a model for one inference kind");

    group.get("/unload", [&module, &selection](http::Request&) -> asio::awaitable<http::Response> {
        try {
            // With nothing selected, unload answers 200 with the not-loaded text rather than an
            // error.
            if (!selection.inference_type) co_return message(kNotLoaded);
            const std::string kind = *selection.inference_type;
            if (kind == kTextToText) {
                if (!selection.tool) co_return message(kNotLoaded);
                const BackendAnswer result = co_await text_backend(module, *selection.tool).unload();
                // For text only the tool is cleared and the kind stays, so a second unload finds
                // no tool and answers not-loaded.
                selection.tool.reset();
                co_return answer(result);
            }
            // For a media kind the kind itself is cleared after the backend's unload, whatever
            // status that returned.
            const BackendAnswer result = co_await media_backend(module, kind).unload();
            selection.inference_type.reset();
            co_return answer(result);
        } catch (const std::exception& error) {
            co_return internal_error(error);
        }
    })
        .answers<InferenceMessage>(200)
        .answers<InferenceFailure>(500)
        .answers<InferenceMessage>(500)
        .describe("Release the model of the current inference kind");

    group.post("/inference", [&module, &selection](http::Request& request) -> asio::awaitable<http::Response> {
        const PromptRequest prompt = request.body_as<PromptRequest>();
        try {
            // No kind gives a 200 JSON message, while text with no tool gives the same text as a
            // 500.
            if (!selection.inference_type) co_return message(kNotLoaded);
            const std::string kind = *selection.inference_type;
            if (kind == kTextToText) {
                if (!selection.tool) co_return failure(kNotLoaded, 500);
                // A ktransformers selection, kept even though its load threw, is answered with a
                // literal JSON null.
                if (*selection.tool == "ktransformers") co_return http::Response::raw_json("null");
                // The backend returns the Response directly, without being awaited here.
                co_return text_backend(module, *selection.tool).inference(prompt);
            }
            co_return media_backend(module, kind).inference(prompt);
        } catch (const std::exception& error) {
            co_return internal_error(error);
        }
    })
        .body<PromptRequest>()
        .answers(200, "text/event-stream", kStreamSchema)
        .answers(200, "text/plain", kStreamSchema)
        .answers(200, "application/json", kPlainAnswerSchema)
        .answers<InferenceFailure>(500)
        .answers<InferenceMessage>(500)
        .describe("Answer a prompt with the loaded model, as a stream");

    group.post("/stop_inference", [&module, &selection](http::Request& request) -> asio::awaitable<http::Response> {
        const StopRequest stop = request.body_as<StopRequest>();
        try {
            if (!selection.inference_type) co_return message(kNotLoaded);
            const std::string kind = *selection.inference_type;
            if (kind == kTextToText) {
                if (!selection.tool) co_return failure(kNotLoaded, 500);
                // Only the text backend gets the job id and can stop a single job; media backends
                // always get no id.
                const BackendAnswer result = co_await text_backend(module, *selection.tool).stop(stop.job_id);
                co_return answer(result);
            }
            const BackendAnswer result = co_await media_backend(module, kind).stop(std::nullopt);
            co_return answer(result);
        } catch (const std::exception& error) {
            co_return internal_error(error);
        }
    })
        .body<StopRequest>()
        .answers<InferenceMessage>(200)
        .answers<InferenceFailure>(404)
        .answers<InferenceFailure>(500)
        .answers<InferenceMessage>(500)
        .describe("Stop a job of the current text backend, or all of them");

    LlamaCppManager& llamacpp = *module.llamacpp;
    // Runs on the worker pool; an unknown layer count is sent as JSON null.
    group.get("/get_model_layers", http::blocking_handler(services.workers, [&llamacpp](http::Request& request) {
        const auto layers = llamacpp.get_model_layers(request.query_as<ModelPathQuery>().Chosen_Model);
        return http::Response::json(optional_number(layers));
    }))
        .query<ModelPathQuery>()
        .answers<std::optional<long long>>(200)
        .describe("The layer count of a GGUF model");

    const MachinePaths& machine = services.settings.machine();
    // Null when the core count could not be found.
    group.get("/get_user_cpu_threads", http::blocking_handler(services.workers, [&machine](http::Request&) {
        return http::Response::json(optional_number(get_user_cpu_thread(machine)));
    }))
        .answers<std::optional<long long>>(200)
        .describe("The number of physical CPU cores");

    group.get("/get_recommand_tool", http::blocking_handler(services.workers, [&llamacpp](http::Request& request) {
        return http::Response::json(llamacpp.recommand_tool(request.query_as<ModelPathQuery>().Chosen_Model));
    }))
        .query<ModelPathQuery>()
        .answers<RecommendedTool>(200)
        .describe("Which text backend suits a model path");
}

}  // namespace rigd::inference
