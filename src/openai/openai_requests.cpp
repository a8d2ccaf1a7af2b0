/*
 * Turns the JSON bodies of OpenAI-style chat and completion requests into GenerationRequest
 * values, and turns ApiError values back into OpenAI-shaped error bodies. Each request passes
 * through body_object, then read_common for the shared sampling fields, then its own messages or
 * prompt reader. Any unusable field throws an ApiError with status 400 whose param names the
 * field, so the caller can answer with error_answer. Fields that are absent or null keep the
 * request's defaults.
 */
#include "openai/openai_requests.hpp"

#include <boost/json.hpp>

#include "json/json_parse.hpp"

namespace rigd::openai {
namespace bj = boost::json;

namespace {

// Every validation failure uses status 400 with type invalid_request_error, and param points at
// the offending field, such as "messages[2].role".
ApiError invalid(const std::string& text, const std::string& param) {
    return ApiError(400, text, "invalid_request_error", param);
}

bj::object body_object(const std::string& body) {
    boost::system::error_code ec;
    bj::value value = json::parse(body, ec);
    // A parse error and a valid non-object such as [1] get the same answer, with no param.
    if (ec || !value.is_object()) throw ApiError(400, "The body is no JSON object", "invalid_request_error");
    return std::move(value.get_object());
}

// Returns nothing for an absent or null field. Integers are accepted and widened, any other JSON
// kind throws, and both bounds are inclusive: temperature 2 passes, while 2.5 or -1 is refused.
std::optional<double> optional_number(const bj::object& body, const char* name, double low, double high) {
    const bj::value* value = body.if_contains(name);
    if (value == nullptr || value->is_null()) return std::nullopt;
    double number = 0;
    if (value->is_double()) {
        number = value->get_double();
    } else if (value->is_int64()) {
        number = static_cast<double>(value->get_int64());
    } else {
        throw invalid(std::string(name) + " must be a number", name);
    }
    if (number < low || number > high) {
        throw invalid(std::string(name) + " must be between " + bj::serialize(bj::value(low)) + " and " +
                          bj::serialize(bj::value(high)),
                      name);
    }
    return number;
}

void read_common(const bj::object& body, GenerationRequest& request) {
    // A model that is not a string is ignored instead of refused.
    if (const bj::value* model = body.if_contains("model"); model != nullptr && model->is_string()) {
        request.model = std::string(model->get_string());
    }
    if (const bj::value* stream = body.if_contains("stream"); stream != nullptr && !stream->is_null()) {
        if (!stream->is_bool()) throw invalid("stream must be true or false", "stream");
        request.stream = stream->get_bool();
    }
    if (const bj::value* options = body.if_contains("stream_options"); options != nullptr && options->is_object()) {
        // include_usage is read only when stream_options is an object and the flag is a boolean;
        // any other shape is ignored.
        if (const bj::value* usage = options->get_object().if_contains("include_usage"); usage && usage->is_bool()) {
            request.include_usage = usage->get_bool();
        }
    }
    request.job.temperature = optional_number(body, "temperature", 0, 2);
    request.job.top_p = optional_number(body, "top_p", 0, 1);
    for (const char* name : {"max_tokens", "max_completion_tokens"}) {
        const bj::value* value = body.if_contains(name);
        if (value == nullptr || value->is_null()) continue;
        // A whole number written as a double, such as 100.0, is refused. When both names are
        // present, max_completion_tokens is read second and wins: 100 and 50 give 50.
        if (!value->is_int64() || value->get_int64() < 1) throw invalid(std::string(name) + " must be a whole number above 0", name);
        request.job.max_tokens = value->get_int64();
    }
    if (const bj::value* stop = body.if_contains("stop"); stop != nullptr && !stop->is_null()) {
        if (stop->is_string()) {
            request.stop.emplace_back(stop->get_string());
        } else if (stop->is_array() && stop->get_array().size() <= 4) {
            for (const bj::value& item : stop->get_array()) {
                if (!item.is_string()) throw invalid("stop must be a text or a list of up to 4 texts", "stop");
                request.stop.emplace_back(item.get_string());
            }
        } else {
            throw invalid("stop must be a text or a list of up to 4 texts", "stop");
        }
    }
}

// Text parts are joined with no separator: "Hi " and "there" give "Hi there". A single part of any
// other type, such as an image, refuses the whole request.
std::string content_text(const bj::value& content, std::size_t index) {
    if (content.is_string()) return std::string(content.get_string());
    if (content.is_array()) {
        std::string text;
        for (const bj::value& part : content.get_array()) {
            const bj::object* object = part.if_object();
            const bj::value* type = object ? object->if_contains("type") : nullptr;
            const bj::value* value = object ? object->if_contains("text") : nullptr;
            if (!type || !type->is_string() || type->get_string() != "text" || !value || !value->is_string()) {
                throw invalid("Only text content parts are served", "messages[" + std::to_string(index) + "].content");
            }
            text += std::string(value->get_string());
        }
        return text;
    }
    // A null content ends here too; only a message with no content key at all gets an empty text.
    throw invalid("A message's content must be a text or a list of text parts",
                  "messages[" + std::to_string(index) + "].content");
}

}  // namespace

http::Response error_answer(const ApiError& error) {
    bj::object detail{{"message", error.what()}, {"type", error.type}};
    // param and code are always present in the body, as null when the error has none, which keeps
    // the shape clients expect.
    detail["param"] = error.param ? bj::value(*error.param) : bj::value(nullptr);
    detail["code"] = error.code ? bj::value(*error.code) : bj::value(nullptr);
    return http::Response::json(bj::object{{"error", std::move(detail)}}, error.status);
}

GenerationRequest chat_request(const std::string& text) {
    const bj::object body = body_object(text);
    GenerationRequest request;
    read_common(body, request);
    const bj::value* messages = body.if_contains("messages");
    // An empty list is refused, as is a list given in any other form.
    if (messages == nullptr || !messages->is_array() || messages->get_array().empty()) {
        throw invalid("messages must be a list of at least one message", "messages");
    }
    std::size_t index = 0;
    for (const bj::value& item : messages->get_array()) {
        // An item that is not an object has no role found, so it fails the role check with its
        // index.
        const bj::object* message = item.if_object();
        const bj::value* role = message ? message->if_contains("role") : nullptr;
        if (!role || !role->is_string()) throw invalid("Every message needs its role", "messages[" + std::to_string(index) + "].role");
        std::string name(role->get_string());
        // developer is treated as system before the role check.
        if (name == "developer") name = "system";
        if (name != "system" && name != "user" && name != "assistant") {
            throw invalid("Roles served: system, user, assistant", "messages[" + std::to_string(index) + "].role");
        }
        const bj::value* content = message->if_contains("content");
        request.job.messages.push_back({name, content ? content_text(*content, index) : ""});
        ++index;
    }
    return request;
}

GenerationRequest completion_request(const std::string& text) {
    const bj::object body = body_object(text);
    GenerationRequest request;
    read_common(body, request);
    const bj::value* prompt = body.if_contains("prompt");
    // Only a list of exactly one text is accepted, so ["a","b"] and [1] are refused along with
    // numbers and objects.
    if (prompt != nullptr && prompt->is_array() && prompt->get_array().size() == 1 && prompt->get_array()[0].is_string()) {
        request.job.prompt = std::string(prompt->get_array()[0].get_string());
    } else if (prompt != nullptr && prompt->is_string()) {
        request.job.prompt = std::string(prompt->get_string());
    } else {
        throw invalid("prompt must be one text", "prompt");
    }
    return request;
}

}  // namespace rigd::openai
