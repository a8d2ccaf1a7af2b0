#pragma once
// GET /metrics: the machine, the tasks and the HTTP server in Prometheus' text format.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::metrics {

// Makes the module; [metrics] reading_interval_seconds of the service settings (default 5) is how long a machine
// reading serves later scrapes.
void initialise_metrics(service::Services& services);
void register_metrics(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::metrics
