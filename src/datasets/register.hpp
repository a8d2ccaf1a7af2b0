#pragma once
// Routes of the dataset production module.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::datasets {

// Creates the datasets folder, activates the validation environment and makes the module.
void initialise_datasets(service::Services& services);
void register_datasets(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::datasets
