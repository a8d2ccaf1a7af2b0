#pragma once
// Start-up and routes of the multi-node module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::multinode {

// Makes the training conda environment's libraries available (the GPU maker chooses which). Runs once however
// often it is called.
void initialise_multinode(service::Services& services);
void register_multinode(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::multinode
