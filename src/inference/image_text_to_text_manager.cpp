#include "inference/image_text_to_text_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "inference/media_answers.hpp"
#include "inference/piece_queue.hpp"
#include "runtime/runtime_environment.hpp"

namespace rigd::inference {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr const char* kEventStream = "text/event-stream; charset=utf-8";
// The helper's error kind when neither route could load the model.
constexpr const char* kLoadErrorKind = "ImageTextLoadError";
// Answers still running when the model is released are finished first; one that takes longer is ended.
constexpr auto kFinishGrace = std::chrono::minutes(5);

}  // namespace

ImageTextToTextManager::ImageTextToTextManager(asio::io_context& loop, asio::thread_pool& workers,
                                               const Settings& settings)
    : loop_(loop), workers_(workers), settings_(settings) {}

ImageTextToTextManager::~ImageTextToTextManager() { *alive_ = false; }

asio::awaitable<BackendAnswer> ImageTextToTextManager::load(const LoadModel& request) {
    std::string failure;
    const std::optional<runtime::RuntimeEnvironment> environment =
        co_await runtime::activate_validation_environment(workers_, settings_, failure);
    if (!environment) {
        diag::print(failure);
        co_return BackendAnswer{500, failure};
    }
    if (helper_) co_return BackendAnswer{500, "Another model is loaded please unload it first!"};
    if (!request.Chosen_Model) co_return BackendAnswer{404, "model_path error"};

    auto options = runtime::runtime_helper(settings_, *environment, "image_text");
    const long long serial = ++helper_serial_;
    options.on_exit = [this, alive = std::weak_ptr<bool>(alive_), serial](int) {
        if (alive.lock()) on_helper_exit(serial);
    };
    auto [helper, start_error] = runtime::HelperProcess::start(loop_.get_executor(), std::move(options));
    if (start_error) {
        failure = "[OSError]Cannot start the model runtime " + environment->python.string() + ": " +
                  start_error.message();
        diag::print(failure);
        co_return BackendAnswer{500, failure};
    }
    helper_ = helper;

    const bj::object fields{{"model", *request.Chosen_Model}, {"gpu_maker", environment->gpu_maker}};
    const bj::object reply = co_await helper->call("load", fields);
    if (const auto error = runtime::error_of(reply)) {
        failure = error->kind == kLoadErrorKind ? "Error when loading Image-text-to-text model : " + error->text
                                                : "[" + error->kind + "]" + error->text;
        diag::print(failure);
        co_await helper->shutdown(std::chrono::seconds(10));
        if (helper_ == helper) helper_.reset();
        co_return BackendAnswer{500, failure};
    }
    const bj::value* api_class = reply.if_contains("api_class");
    api_class_ = api_class != nullptr && api_class->is_string() ? std::string(api_class->get_string()) : "";
    answer_settings_ = AnswerSettings{*request.top_p, *request.temperature, *request.maximum_tokens};
    loaded_ = true;
    co_return BackendAnswer{200, "Load model success!"};
}

asio::awaitable<BackendAnswer> ImageTextToTextManager::stop(std::optional<long long>) {
    if (std::shared_ptr<runtime::HelperProcess> helper = std::move(helper_)) {
        // The helper finishes the answers it is giving, then ends and hands back its memory.
        asio::co_spawn(loop_, [helper]() { return helper->shutdown(kFinishGrace); }, asio::detached);
    }
    loaded_ = false;
    api_class_.clear();
    co_return BackendAnswer{200, "Stopped all running jobs"};
}

asio::awaitable<BackendAnswer> ImageTextToTextManager::unload() {
    const BackendAnswer stopped = co_await stop(std::nullopt);
    if (stopped.status != 200) co_return stopped;
    co_return BackendAnswer{200, "Success"};
}

http::Response ImageTextToTextManager::inference(const PromptRequest& request) {
    if (!helper_ || !loaded_) return media_no_model_answer();
    auto pieces = std::make_shared<PieceQueue>(loop_.get_executor());
    bj::object fields{{"input", request.Input},
                      {"top_p", answer_settings_.top_p},
                      {"temperature", answer_settings_.temperature},
                      {"maximum_tokens", answer_settings_.maximum_tokens}};
    fields["image_path"] = request.image_path ? bj::value(*request.image_path) : nullptr;
    helper_->send("answer", std::move(fields), [pieces](const bj::object& message) {
        if (const bj::value* piece = message.if_contains("piece"); piece != nullptr && piece->is_string()) {
            pieces->push(std::string(piece->get_string()));
        } else if (const auto error = runtime::error_of(message)) {
            diag::print("Image-text-to-text answer failed: [" + error->kind + "] " + error->text);
            pieces->push(media_error_line(error->text));
            pieces->close();
        } else {
            pieces->push(" action:finish");
            pieces->close();
        }
    });
    return http::Response::stream(kEventStream, [pieces](http::BodyWriter& writer) -> asio::awaitable<void> {
        while (auto piece = co_await pieces->next()) {
            const bool sent = co_await writer.write(*piece);
            if (!sent) break;
        }
    });
}

void ImageTextToTextManager::on_helper_exit(long long serial) {
    if (serial != helper_serial_ || !helper_) return;  // released already, or replaced
    diag::print("The image-text-to-text model runtime ended; no model is loaded");
    helper_.reset();
    loaded_ = false;
    api_class_.clear();
}

}  // namespace rigd::inference
