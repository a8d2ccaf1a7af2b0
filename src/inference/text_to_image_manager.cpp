/*
 * Turns a prompt into one image request to the helper and streams a single answer line. The
 * helper's reply is pushed as text into a queue that is then closed, and the stream waits for it.
 * The stream then writes an error line, or waits for the named file to appear in the save folder
 * before writing the <IMG> line.
 */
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
constexpr int kSteps = 50;
// The written image is looked for this often, this far apart, before the answer gives up on it.
constexpr int kFileChecks = 10;
constexpr auto kFileCheckPause = std::chrono::milliseconds(500);

}  // namespace

TextToImageManager::TextToImageManager(asio::io_context& loop, asio::thread_pool& workers, const Settings& settings,
                                       files::PermittedFolders& permitted)
    : PipelineBackend(loop, workers, settings, permitted,
                      Texts{"text_to_image", "No save path selected. Please choose a location to save the image.",
                            "Error when loading model : "},
                      std::chrono::minutes(5)) {}

http::Response TextToImageManager::inference(const PromptRequest& request) {
    if (!holds_model() || !save_path_) return media_no_model_answer();
    auto outcome = std::make_shared<PieceQueue>(loop_.get_executor());  // the helper's final message, as text
    const fs::path folder = *save_path_;
    // The step count is fixed, and the folder is sent as text so the helper writes its file there.
    bj::object fields{{"prompt", request.Input}, {"steps", kSteps}, {"save_path", folder.string()}};
    fields["width"] = number_or_null(request.width);
    fields["height"] = number_or_null(request.height);
    // Each reply is pushed and the queue closed, so the stream reads only the first reply.
    helper().send("generate", std::move(fields), [outcome](const bj::object& message) {
        outcome->push(bj::serialize(message));
        outcome->close();
    });
    return http::Response::stream(kEventStream, [outcome, folder](http::BodyWriter& writer) -> asio::awaitable<void> {
        const std::optional<std::string> text = co_await outcome->next();
        // The queue closed without a message, so the stream ends with no line.
        if (!text) co_return;
        const bj::object message = bj::parse(*text).as_object();
        if (const auto error = runtime::error_of(message)) {
            const std::string line = answer_line(
                {{"Result", "null"}, {"error", json_string(error->text)}, {"percentage", "0.0"}, {"status_code", "500"}});
            co_await writer.write(line);
            co_return;
        }
        const bj::value* file = message.if_contains("file");
        // A reply with neither an error nor a string file name ends the stream with no line.
        if (file == nullptr || !file->is_string()) co_return;
        const std::string name(file->get_string());
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Up to 10 checks 500 ms apart, about 5 seconds in all; if the file never appears, the
        // stream ends without a line.
        for (int check = 0; check < kFileChecks; ++check) {
            std::error_code ec;
            // An error from exists counts as not found.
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
