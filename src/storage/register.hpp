#pragma once
// Routes of the storage module: the SSD list, mount and unmount of the scratch volume.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::storage {

void register_storage(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::storage
