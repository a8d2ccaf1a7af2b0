#include "inference/unavailable_backends.hpp"

#include <boost/json.hpp>

namespace rigd::inference {
namespace asio = boost::asio;

asio::awaitable<BackendAnswer> UnavailableMediaBackend::load(const LoadModel&) {
    co_return BackendAnswer{500, "Error when loading model : the " + kind_ + " runtime is not part of this build"};
}

asio::awaitable<BackendAnswer> UnavailableMediaBackend::unload() { co_return BackendAnswer{200, "Success"}; }

http::Response UnavailableMediaBackend::inference(const PromptRequest&) {
    return http::Response::stream("text/event-stream; charset=utf-8", [](http::BodyWriter& writer) -> asio::awaitable<void> {
        co_await writer.write(
            R"({"Result": null, "error": "You didn't set model!", "percentage": 0.0, "status_code": 500})"
            "\n");
    });
}

asio::awaitable<BackendAnswer> UnavailableMediaBackend::stop(std::optional<long long>) {
    co_return BackendAnswer{200, "Stopped all running jobs"};
}

}  // namespace rigd::inference
