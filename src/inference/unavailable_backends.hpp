#pragma once
// Stand-ins for the backends whose runtimes this build does not carry yet (image and video models). Each holds
// no model and answers every request as its backend answers without one; a load is refused with a message that
// says why. Loop only; they keep no state.

#include <string>

#include "inference/backend.hpp"

namespace rigd::inference {

// A media backend without a pipeline: inference streams the single "You didn't set model!" error line.
class UnavailableMediaBackend final : public InferenceBackend {
public:
    explicit UnavailableMediaBackend(std::string kind) : kind_(std::move(kind)) {}
    boost::asio::awaitable<BackendAnswer> load(const LoadModel& request) override;
    boost::asio::awaitable<BackendAnswer> unload() override;
    http::Response inference(const PromptRequest& request) override;
    boost::asio::awaitable<BackendAnswer> stop(std::optional<long long> job_id) override;

private:
    std::string kind_;
};

}  // namespace rigd::inference
