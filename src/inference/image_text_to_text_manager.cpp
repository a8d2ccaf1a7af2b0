/*
 * Serves image-text-to-text prompts from a vision model held by one runtime helper. load builds
 * the helper's "load" fields and error text, then keeps the helper's api_class and the sampling
 * settings that each answer sends. inference sends one "answer" request and returns a streamed
 * response. The helper's messages feed a shared PieceQueue, and the response body drains that
 * queue. stop and unload both release the helper and let it finish its current answers in the
 * background.
 */
#include "inference/image_text_to_text_manager.hpp"

#include <boost/json.hpp>

#include "common/diagnostics.hpp"
#include "inference/media_answers.hpp"
#include "inference/piece_queue.hpp"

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
    : HelperBackend(loop, workers, settings, "image_text") {}

asio::awaitable<BackendAnswer> ImageTextToTextManager::load(const LoadModel& request) {
    // The lambda holds a reference to request, which stays valid because it only runs inside
    // start_and_load below.
    const LoadFields fields = [&request](const runtime::RuntimeEnvironment&) {
        // Safe to dereference, because start_and_load answers 404 before building the fields when
        // Chosen_Model is absent.
        return bj::object{{"model", *request.Chosen_Model}};
    };
    // A helper error of kind ImageTextLoadError gets the readable load message; any other kind
    // becomes "[kind]text".
    const LoadFailure failure = [](const runtime::HelperError& error) {
        return error.kind == kLoadErrorKind ? "Error when loading Image-text-to-text model : " + error.text
                                            : "[" + error.kind + "]" + error.text;
    };
    bj::object reply;
    const std::optional<BackendAnswer> refused = co_await start_and_load(request.Chosen_Model, fields, failure, reply);
    if (refused) co_return *refused;
    const bj::value* api_class = reply.if_contains("api_class");
    // Left empty when the helper's reply has no api_class or the value is not a string.
    api_class_ = api_class != nullptr && api_class->is_string() ? std::string(api_class->get_string()) : "";
    answer_settings_ = AnswerSettings{*request.top_p, *request.temperature, *request.maximum_tokens};
    co_return BackendAnswer{200, "Load model success!"};
}

asio::awaitable<BackendAnswer> ImageTextToTextManager::stop(std::optional<long long>) {
    // The helper finishes the answers it is giving, then ends and hands back its memory.
    co_await release(kFinishGrace, false);
    api_class_.clear();
    co_return BackendAnswer{200, "Stopped all running jobs"};
}

asio::awaitable<BackendAnswer> ImageTextToTextManager::unload() {
    // An unload is a stop with the unload's success text.
    const BackendAnswer stopped = co_await stop(std::nullopt);
    if (stopped.status != 200) co_return stopped;
    co_return BackendAnswer{200, "Success"};
}

http::Response ImageTextToTextManager::inference(const PromptRequest& request) {
    if (!holds_model()) return media_no_model_answer();
    // Shared by the helper callback, which fills it, and the response body, which drains it; both
    // hold it, so it lives as long as either one.
    auto pieces = std::make_shared<PieceQueue>(loop_.get_executor());
    bj::object fields{{"input", request.Input},
                      {"top_p", answer_settings_.top_p},
                      {"temperature", answer_settings_.temperature},
                      {"maximum_tokens", answer_settings_.maximum_tokens}};
    // A JSON null when the prompt has no image.
    fields["image_path"] = request.image_path ? bj::value(*request.image_path) : nullptr;
    // The callback runs once per helper message: a "piece" string is passed on, an error adds an
    // error line and ends the stream, and any other message is taken as the end.
    helper().send("answer", std::move(fields), [pieces](const bj::object& message) {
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
    // The body ends when the queue yields nothing more, or as soon as a write fails because the
    // client is gone.
    return http::Response::stream(kEventStream, [pieces](http::BodyWriter& writer) -> asio::awaitable<void> {
        while (auto piece = co_await pieces->next()) {
            const bool sent = co_await writer.write(*piece);
            if (!sent) break;
        }
    });
}

}  // namespace rigd::inference
