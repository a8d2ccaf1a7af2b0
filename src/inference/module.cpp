/*
 * Builds the inference module once at start-up and hands it to the services, where the routes find
 * it. Each backend gets the service's event loop and worker pool. The image and video backends
 * also get the permitted folders, so that the files they write can be served.
 */
#include <memory>

#include "inference/image_text_to_text_manager.hpp"
#include "inference/module.hpp"
#include "inference/register.hpp"
#include "inference/text_to_image_manager.hpp"
#include "inference/text_to_video_manager.hpp"
#include "inference/transformers_manager.hpp"
#include "service/services.hpp"

namespace rigd::inference {

void initialise_inference(service::Services& services) {
    auto module = std::make_unique<InferenceModule>();
    // llama.cpp receives only the machine paths from the settings, while the other backends
    // receive the whole settings.
    module->llamacpp = std::make_unique<LlamaCppManager>(services.loop, services.workers, services.settings.machine());
    module->transformers = std::make_unique<TransformersManager>(services.loop, services.workers, services.settings);
    module->text_to_image = std::make_unique<TextToImageManager>(services.loop, services.workers, services.settings,
                                                                 services.permitted_folders);
    module->text_to_video = std::make_unique<TextToVideoManager>(services.loop, services.workers, services.settings,
                                                                 services.permitted_folders);
    module->image_text_to_text =
        std::make_unique<ImageTextToTextManager>(services.loop, services.workers, services.settings);
    services.inference = std::move(module);
}

}  // namespace rigd::inference
