#pragma once
// Start-up and routes of the LLM fine-tuning module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::finetune {

// Reads the training settings and the model catalogue; a missing key or catalogue stops the start.
void initialise_finetune(service::Services& services);
void register_finetune(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::finetune
