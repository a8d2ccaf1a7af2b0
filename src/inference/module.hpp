#pragma once
// What the inference module keeps for the life of the service: the selection and one backend per kind of
// model. Created once at start-up; the routes use it on the event loop.

#include <memory>

#include "inference/backend.hpp"
#include "inference/inference_base.hpp"
#include "inference/llama_cpp_manager.hpp"

namespace rigd::inference {

struct InferenceModule {
    InferenceSelection selection;
    std::unique_ptr<LlamaCppManager> llamacpp;
    std::unique_ptr<InferenceBackend> transformers;
    std::unique_ptr<InferenceBackend> text_to_image;
    std::unique_ptr<InferenceBackend> text_to_video;
    std::unique_ptr<InferenceBackend> image_text_to_text;
};

}  // namespace rigd::inference
