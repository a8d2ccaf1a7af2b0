#pragma once
// Routes that show a fine-tuning run's parameters as its launch script records them.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::finetune {

// GET /training_parameters and GET /resume_training_parameters; the handlers only read small files.
void register_log_routes(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::finetune
