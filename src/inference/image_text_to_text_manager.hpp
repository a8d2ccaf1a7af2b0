#pragma once
// The image-text-to-text backend: a vision language model in one runtime helper process, loaded as an
// Mllama-type model (answers stream piece by piece) or, failing that, as a model with its own code (answers come
// as one piece). Each answer is a stream closed by " action:finish", or by an error line when it fails.
//
// A stop releases the model: the helper takes no new questions, finishes the answers it is giving and ends.
// Event loop only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>

#include "common/settings.hpp"
#include "inference/helper_backend.hpp"

namespace rigd::inference {

class ImageTextToTextManager final : public HelperBackend {
public:
    ImageTextToTextManager(boost::asio::io_context& loop, boost::asio::thread_pool& workers,
                           const Settings& settings);

    boost::asio::awaitable<BackendAnswer> load(const LoadModel& request) override;
    boost::asio::awaitable<BackendAnswer> unload() override;
    http::Response inference(const PromptRequest& request) override;
    boost::asio::awaitable<BackendAnswer> stop(std::optional<long long> job_id) override;

private:
    struct AnswerSettings {
        double top_p = 0.0;
        double temperature = 0.0;
        long long maximum_tokens = 0;
    };

    std::string api_class_;
    AnswerSettings answer_settings_;
};

}  // namespace rigd::inference
