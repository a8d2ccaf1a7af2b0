/*
 * Answers for a backend whose runtime is absent. load fails with 500 and names the kind, for
 * example "image". unload and stop report success because nothing is held, and inference gives the
 * shared no-model media answer.
 */
#include "inference/unavailable_backends.hpp"

#include "inference/media_answers.hpp"

namespace rigd::inference {
namespace asio = boost::asio;

asio::awaitable<BackendAnswer> UnavailableMediaBackend::load(const LoadModel&) {
    co_return BackendAnswer{500, "Error when loading model : the " + kind_ + " runtime is not part of this build"};
}

asio::awaitable<BackendAnswer> UnavailableMediaBackend::unload() { co_return BackendAnswer{200, "Success"}; }

http::Response UnavailableMediaBackend::inference(const PromptRequest&) { return media_no_model_answer(); }

asio::awaitable<BackendAnswer> UnavailableMediaBackend::stop(std::optional<long long>) {
    co_return BackendAnswer{200, "Stopped all running jobs"};
}

}  // namespace rigd::inference
