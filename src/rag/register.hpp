#pragma once
// Start-up and routes of RAG over a folder.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::rag {

// Activates the validation environment, whose libraries the RAG helper runs with (a missing one is only reported),
// and makes the module.
void initialise_rag(service::Services& services);
void register_rag(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::rag
