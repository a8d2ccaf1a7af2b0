#pragma once
// The text-to-image backend: an image diffusion pipeline in one runtime helper process. Each prompt becomes one
// PNG named by the local time in the folder chosen at load, which the file routes may then serve; the answer
// is one JSON line naming the file, or an error line.
//
// A stop releases the pipeline: the helper finishes the images under way, then ends. Event loop only.

#include "inference/pipeline_backend.hpp"

namespace rigd::inference {

class TextToImageManager final : public PipelineBackend {
public:
    TextToImageManager(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const Settings& settings,
                       files::PermittedFolders& permitted);

    http::Response inference(const PromptRequest& request) override;
};

}  // namespace rigd::inference
