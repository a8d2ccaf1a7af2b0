#pragma once
// The schedule routes of the fine-tuning router: POST /finetune_schedule sets the one booked window and
// GET /schedule_parameter shows the schedule file as it stands. Both do their file work on the worker pool.

#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::finetune {

void register_schedule_routes(http::RouteGroup& group, service::Services& services);

}  // namespace rigd::finetune
