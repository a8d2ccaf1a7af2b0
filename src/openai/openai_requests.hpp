#pragma once
// The bodies of the OpenAI-compatible routes, read as OpenAI's API documents them, and its error answer.

#include <boost/json/object.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "inference/text_job.hpp"

namespace rigd::openai {

// A request the API refuses: {"error": {"message", "type", "param", "code"}} with its status.
struct ApiError : std::runtime_error {
    ApiError(int status_code, std::string text, std::string error_type, std::optional<std::string> parameter = {},
             std::optional<std::string> error_code = {})
        : std::runtime_error(text), status(status_code), type(std::move(error_type)), param(std::move(parameter)),
          code(std::move(error_code)) {}
    int status;
    std::string type;
    std::optional<std::string> param;
    std::optional<std::string> code;
};

http::Response error_answer(const ApiError& error);

struct GenerationRequest {
    inference::TextJobRequest job;
    bool stream = false;
    bool include_usage = false;  // stream_options.include_usage: a last chunk with the usage
    std::vector<std::string> stop;
    std::string model;  // as the client named it, echoed back
};

// POST /v1/chat/completions: "messages" (system, user, assistant; text content or text parts) and the sampling.
GenerationRequest chat_request(const std::string& body);
// POST /v1/completions: "prompt" (one text) and the sampling.
GenerationRequest completion_request(const std::string& body);

}  // namespace rigd::openai
