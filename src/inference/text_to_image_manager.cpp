#include "inference/text_to_image_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "inference/media_answers.hpp"
#include "inference/piece_queue.hpp"

namespace rigd::inference {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEventStream = "text/event-stream; charset=utf-8";
constexpr const char* kNoSavePath = "No save path selected. Please choose a location to save the image.";
// The helper's error kind when the pipeline could not be loaded.
constexpr const char* kLoadErrorKind = "PipelineLoadError";
constexpr int kSteps = 50;
// Images under way when the pipeline is released are finished first; one that takes longer is ended.
constexpr auto kFinishGrace = std::chrono::minutes(5);
// The written image is looked for this often, this far apart, before the answer gives up on it.
constexpr int kFileChecks = 10;
constexpr auto kFileCheckPause = std::chrono::milliseconds(500);

bj::value optional_number(const std::optional<long long>& value) {
    return value ? bj::value(*value) : bj::value(nullptr);
}

}  // namespace

TextToImageManager::TextToImageManager(asio::io_context& loop, asio::thread_pool& workers, const Settings& settings,
                                       files::PermittedFolders& permitted)
    : HelperBackend(loop, workers, settings, "text_to_image"), permitted_(permitted) {}

asio::awaitable<BackendAnswer> TextToImageManager::load(const LoadModel& request) {
    if (!request.save_path) co_return BackendAnswer{404, kNoSavePath};
    const LoadFields fields = [&request](const runtime::RuntimeEnvironment&) {
        return bj::object{{"model", *request.Chosen_Model}};
    };
    const LoadFailure failure = [](const runtime::HelperError& error) {
        return error.kind == kLoadErrorKind ? "Error when loading model : " + error.text
                                            : "[" + error.kind + "]" + error.text;
    };
    bj::object reply;
    const std::optional<BackendAnswer> refused = co_await start_and_load(request.Chosen_Model, fields, failure, reply);
    if (refused) co_return *refused;
    save_path_ = fs::path(*request.save_path);
    permitted_.add(*save_path_);  // the application shows the images through /file/...
    co_return BackendAnswer{200, "Load model success!"};
}

asio::awaitable<BackendAnswer> TextToImageManager::stop(std::optional<long long>) {
    save_path_.reset();
    co_await release(kFinishGrace, false);
    co_return BackendAnswer{200, "Stopped all running jobs"};
}

asio::awaitable<BackendAnswer> TextToImageManager::unload() {
    const BackendAnswer stopped = co_await stop(std::nullopt);
    if (stopped.status != 200) co_return stopped;
    co_return BackendAnswer{200, "Success"};
}

http::Response TextToImageManager::inference(const PromptRequest& request) {
    if (!holds_model() || !save_path_) return media_no_model_answer();
    auto outcome = std::make_shared<PieceQueue>(loop_.get_executor());  // the helper's final message, as text
    const fs::path folder = *save_path_;
    bj::object fields{{"prompt", request.Input}, {"steps", kSteps}, {"save_path", folder.string()}};
    fields["width"] = optional_number(request.width);
    fields["height"] = optional_number(request.height);
    helper().send("generate", std::move(fields), [outcome](const bj::object& message) {
        outcome->push(bj::serialize(message));
        outcome->close();
    });
    return http::Response::stream(kEventStream, [outcome, folder](http::BodyWriter& writer) -> asio::awaitable<void> {
        const std::optional<std::string> text = co_await outcome->next();
        if (!text) co_return;
        const bj::object message = bj::parse(*text).as_object();
        if (const auto error = runtime::error_of(message)) {
            const std::string line = answer_line(
                {{"Result", "null"}, {"error", json_string(error->text)}, {"percentage", "0.0"}, {"status_code", "500"}});
            co_await writer.write(line);
            co_return;
        }
        const bj::value* file = message.if_contains("file");
        if (file == nullptr || !file->is_string()) co_return;
        const std::string name(file->get_string());
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int check = 0; check < kFileChecks; ++check) {
            std::error_code ec;
            if (fs::exists(folder / name, ec)) {
                const std::string line = answer_line({{"Result", json_string("<IMG>" + name + "</IMG>")},
                                                      {"percentage", "100.0"},
                                                      {"status_code", "200"}});
                co_await writer.write(line);
                co_return;
            }
            pause.expires_after(kFileCheckPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    });
}

}  // namespace rigd::inference
