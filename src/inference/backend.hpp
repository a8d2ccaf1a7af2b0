#pragma once
// What the inference routes ask of a backend. Every call is made on the event loop; a backend keeps its blocking
// work (loading, generating) off it.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/response.hpp"
#include "inference/records.hpp"
#include "inference/text_job.hpp"

namespace rigd::inference {

class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;
    virtual boost::asio::awaitable<BackendAnswer> load(const LoadModel& request) = 0;
    virtual boost::asio::awaitable<BackendAnswer> unload() = 0;
    // The answer to a prompt: a stream, or the backend's plain answer when it holds no model.
    virtual http::Response inference(const PromptRequest& request) = 0;
    virtual boost::asio::awaitable<BackendAnswer> stop(std::optional<long long> job_id) = 0;
    // A generation for the OpenAI-compatible routes; none when this backend holds no text model.
    virtual std::optional<TextJob> submit_text_job(const TextJobRequest&) { return std::nullopt; }
    // The model it holds, as the OpenAI-compatible routes name it; "" without one.
    virtual std::string model_name() const { return ""; }
};

}  // namespace rigd::inference
