#pragma once
// Start-up and routes of the chat module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::chat {

// Checks that the validation environment's tensor library loads (the start stops when it does not) and makes
// the chat module.
void initialise_chat(service::Services& services);
void register_chat(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::chat
