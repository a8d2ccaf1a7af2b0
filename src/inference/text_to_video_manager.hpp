#pragma once
// The text-to-video backend: a CogVideoX-type pipeline in one runtime helper process. Each prompt becomes an MP4
// from the helper, re-encoded to H.264 with ffmpeg, named by the local time in the folder chosen at load (which
// the file routes may then serve). The answer streams the pipeline's progress percentages, each value once,
// then one line naming the video, or an error line.
//
// A job runs to its end even when its client goes away. A stop releases the pipeline: the helper finishes the
// videos under way, then ends. Event loop only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "files/permitted_folders.hpp"
#include "inference/helper_backend.hpp"
#include "inference/piece_queue.hpp"

namespace rigd::inference {

class TextToVideoManager final : public HelperBackend {
public:
    TextToVideoManager(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const Settings& settings,
                       files::PermittedFolders& permitted);

    boost::asio::awaitable<BackendAnswer> load(const LoadModel& request) override;
    boost::asio::awaitable<BackendAnswer> unload() override;
    http::Response inference(const PromptRequest& request) override;
    boost::asio::awaitable<BackendAnswer> stop(std::optional<long long> job_id) override;

private:
    files::PermittedFolders& permitted_;
    std::optional<std::filesystem::path> save_path_;
};

}  // namespace rigd::inference
