#include <memory>

#include "multimodal/options.hpp"
#include "multimodal/register.hpp"
#include "service/services.hpp"
#include "telemetry/gpu.hpp"

namespace rigd::multimodal {

void initialise_multimodal(service::Services& services) {
    const Settings& settings = services.settings;
    const int gpu_count = static_cast<int>(telemetry::get_gpu_count(settings.machine()));
    services.multimodal =
        std::make_unique<MultimodalModule>(MultimodalModule{load_lmm_option_catalogue(settings, gpu_count)});
}

}  // namespace rigd::multimodal
