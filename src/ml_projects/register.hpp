#pragma once
// Routes of the machine-learning projects: the problem catalogue, the annotation tools, and project creation,
// listing, opening, renaming, cancelling and deletion.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::ml_projects {

// Makes the module and the project root (~/ML_projects of the service process).
void initialise_ml_projects(service::Services& services);
void register_ml_projects(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::ml_projects
