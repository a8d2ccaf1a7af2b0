#pragma once
// Start-up and routes of the inference module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::inference {

// Makes the backends; nothing is loaded until a load request.
void initialise_inference(service::Services& services);
void register_inference(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::inference
