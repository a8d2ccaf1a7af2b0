#include <cstdlib>
#include <memory>

#include "multimodal/options.hpp"
#include "multimodal/register.hpp"
#include "service/services.hpp"
#include "telemetry/gpu.hpp"

namespace rigd::multimodal {

namespace {

// The model hub itself unless the service settings name a mirror.
constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";

}  // namespace

void initialise_multimodal(service::Services& services) {
    const Settings& settings = services.settings;
    // Every child process and every hub client of the service downloads through this address from now on.
    const std::string endpoint =
        settings.load_service_config().get_or("model_hub", "mirror_endpoint", kDefaultHubEndpoint);
    ::setenv("HF_ENDPOINT", endpoint.empty() ? kDefaultHubEndpoint : endpoint.c_str(), 1);

    const int gpu_count = static_cast<int>(telemetry::get_gpu_count(settings.machine()));
    services.multimodal = std::make_unique<MultimodalModule>(
        MultimodalModule{load_lmm_option_catalogue(settings, gpu_count), nullptr});
}

}  // namespace rigd::multimodal
