#pragma once
// Routes of the model library: the catalogue with what is on disk, downloads, and the download folder.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::downloads {

// Makes the module.
void initialise_downloads(service::Services& services);
void register_downloads(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::downloads
