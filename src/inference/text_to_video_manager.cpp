/*
 * Runs a video prompt through the helper and streams its progress. Helper pieces (percentages) go
 * into a per-job channel. A finished raw file is re-encoded to H.264 by ffmpeg in a detached
 * coroutine, and the channel ends with a DONE: or ERROR: message. The stream reads the channel at
 * a paced rate, writes each new percentage once, and finishes with a <VIDEO> line or an error
 * line.
 */
#include "inference/text_to_video_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <set>

#include "common/child_process.hpp"
#include "common/diagnostics.hpp"
#include "inference/media_answers.hpp"
#include "inference/piece_queue.hpp"

namespace rigd::inference {
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEventStream = "text/event-stream; charset=utf-8";
constexpr int kSteps = 50;
// The stream reads the progress this far behind it; later values wait in the job's channel.
constexpr auto kProgressPause = std::chrono::milliseconds(330);
// Messages on a job's channel besides the percentages (a whole number's digits).
constexpr std::string_view kDone = "DONE:";
constexpr std::string_view kError = "ERROR:";

// The helper's raw MP4 re-encoded to H.264 beside it as <stamp>_h264.mp4; the raw file goes. Ends the job's
// channel with "DONE:" and the new name, or "ERROR:" and what failed.
asio::awaitable<void> encode_h264(std::shared_ptr<PieceQueue> channel, fs::path folder, std::string raw_name) {
    const fs::path raw = folder / raw_name;
    // A raw file clip.mp4 becomes clip_h264.mp4 in the same folder.
    const std::string target_name = raw.stem().string() + "_h264.mp4";
    ProcessOptions options;
    options.argv = {"ffmpeg", "-i", raw.string(), "-c:v", "libx264", "-c:a", "aac", (folder / target_name).string()};
    // ffmpeg's output is dropped; only its exit status is examined.
    options.output = ProcessOptions::Output::discard;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto [ffmpeg, error] = ChildProcess::start(executor, options);
    // A failed start and a nonzero exit both end the channel with ERROR: and keep the raw file;
    // only success removes it.
    if (error) {
        channel->push(std::string(kError) + "FileNotFoundError:ffmpeg: " + error.message());
    } else if (const int status = co_await ffmpeg->wait(); status != 0) {
        channel->push(std::string(kError) + "CalledProcessError:ffmpeg ended with exit status " +
                      std::to_string(status) + " re-encoding " + raw_name);
    } else {
        std::error_code ec;
        // A failed removal is ignored, and the answer still names the new file.
        fs::remove(raw, ec);
        channel->push(std::string(kDone) + target_name);
    }
    // Closing lets the stream's loop end once the final message has been read.
    channel->close();
}

// A stream of one prepared line, for answers that need no helper.
http::Response one_line_answer(std::string line) {
    return http::Response::stream(kEventStream, [line = std::move(line)](http::BodyWriter& writer) -> asio::awaitable<void> {
        co_await writer.write(line);
    });
}

}  // namespace

TextToVideoManager::TextToVideoManager(asio::io_context& loop, asio::thread_pool& workers, const Settings& settings,
                                       files::PermittedFolders& permitted)
    : PipelineBackend(loop, workers, settings, permitted,
                      Texts{"text_to_video", "No save path selected. Please choose a location to save the video.",
                            "Error when loading CogVideoXPipeline model : "},
                      std::chrono::minutes(30)) {}

http::Response TextToVideoManager::inference(const PromptRequest& request) {
    if (!holds_model() || !save_path_) return media_no_model_answer();
    // Both values are needed to derive the frame count; without them the answer is an error line
    // with null percentage, and nothing is sent to the helper.
    if (!request.video_runtime || !request.fps) {
        return one_line_answer(answer_line({{"Result", "null"},
                                            {"error", json_string("ValueError:video_runtime and fps are both needed")},
                                            {"percentage", "null"},
                                            {"status_code", "500"}}));
    }
    const fs::path folder = *save_path_;
    auto channel = std::make_shared<PieceQueue>(loop_.get_executor());
    bj::object fields{{"prompt", request.Input},
                      {"frames", *request.video_runtime * *request.fps},
                      {"fps", *request.fps},
                      {"steps", kSteps},
                      {"save_path", folder.string()}};
    fields["width"] = number_or_null(request.width);
    fields["height"] = number_or_null(request.height);
    asio::io_context& loop = loop_;
    helper().send("generate", std::move(fields), [channel, folder, &loop](const bj::object& message) {
        // A piece is pushed as it is, and the stream treats anything without the DONE: or ERROR:
        // prefix as a percentage.
        if (const bj::value* piece = message.if_contains("piece"); piece != nullptr && piece->is_string()) {
            channel->push(std::string(piece->get_string()));
        } else if (const auto error = runtime::error_of(message)) {
            diag::print("Text-to-video job failed: [" + error->kind + "] " + error->text);
            channel->push(std::string(kError) + error->kind + ":" + error->text);
            channel->close();
        } else if (const bj::value* file = message.if_contains("file"); file != nullptr && file->is_string()) {
            asio::co_spawn(loop, encode_h264(channel, folder, std::string(file->get_string())), asio::detached);
        }
    });

    return http::Response::stream(kEventStream, [channel](http::BodyWriter& writer) -> asio::awaitable<void> {
        // Percentages already written are remembered, so "42" arriving twice produces one line.
        std::set<std::string> sent;
        std::optional<std::string> latest;  // the last percentage sent, as "<n>%"
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (std::optional<std::string> message = co_await channel->next()) {
            if (message->starts_with(kDone)) {
                const std::string line = answer_line({{"Result", json_string("<VIDEO>" + message->substr(kDone.size()) + "</VIDEO>")},
                                                      {"percentage", "\"100%\""},
                                                      {"status_code", "200"}});
                co_await writer.write(line);
                co_return;
            }
            if (message->starts_with(kError)) {
                // The error line repeats the last percentage written, or null if none was.
                const std::string line = answer_line({{"Result", "null"},
                                                      {"error", json_string(message->substr(kError.size()))},
                                                      {"percentage", latest ? json_string(*latest) : "null"},
                                                      {"status_code", "500"}});
                co_await writer.write(line);
                co_return;
            }
            if (sent.insert(*message).second) {
                latest = *message + "%";
                const std::string line =
                    answer_line({{"Result", "null"}, {"percentage", json_string(*latest)}, {"status_code", "200"}});
                const bool written = co_await writer.write(line);
                // A failed write ends the stream without reading the rest of the channel.
                if (!written) co_return;
            }
            // The pause follows every message, new or repeated, so the channel is read at most
            // about three times per second.
            pause.expires_after(kProgressPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    });
}

}  // namespace rigd::inference
