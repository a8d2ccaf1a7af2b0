#pragma once
// The file routes, mounted after every other route.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::files {

void register_files(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::files
