#pragma once
// Routes of the dataset production module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::datasets {

void register_datasets(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::datasets
