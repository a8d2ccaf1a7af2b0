#pragma once
// The web console: the single-page application built from web/console at set-up, served under /console.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::console {

void register_console(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::console
