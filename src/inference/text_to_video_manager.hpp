#pragma once
// The text-to-video backend: a CogVideoX-type pipeline in one runtime helper process. Each prompt becomes an MP4
// from the helper, re-encoded to H.264 with ffmpeg, named by the local time in the folder chosen at load (which
// the file routes may then serve). The answer streams the pipeline's progress percentages, each value once,
// then one line naming the video, or an error line.
//
// A job runs to its end even when its client goes away. A stop releases the pipeline: the helper finishes the
// videos under way, then ends. Event loop only.

#include "inference/pipeline_backend.hpp"

namespace rigd::inference {

class TextToVideoManager final : public PipelineBackend {
public:
    TextToVideoManager(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const Settings& settings,
                       files::PermittedFolders& permitted);

    http::Response inference(const PromptRequest& request) override;
};

}  // namespace rigd::inference
