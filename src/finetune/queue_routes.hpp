#pragma once
// The routes of the run queue: POST /finetune_queue lines up an LLM run (POST /LMM_finetune_queue, in the
// multimodal router, a multimodal one) with the body of its start request, GET /finetune_queue lists what is
// queued in order, DELETE /finetune_queue/{id} takes a queued run out. File work runs on the worker pool.

#include <string>

#include <boost/json/object.hpp>

#include "finetune/run_queue.hpp"
#include "http/router.hpp"

namespace rigd::service {
struct Services;
}

namespace rigd::finetune {

void register_queue_routes(http::RouteGroup& group, service::Services& services);

// The answer of a queueing route: the entry's id and place. Throws http::HttpError 500 when the queue file
// cannot be written.
QueuedAnswer queue_request(RunQueue& queue, const std::string& kind, boost::json::object request);

}  // namespace rigd::finetune
