#pragma once
// Starts the queued runs one after the other, on the main loop: once a second, when no run of either kind goes
// (nor is marked going by the schedule) and no booked schedule window is open, the first queued entry starts as
// a start request would start it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <functional>

#include "finetune/run_queue.hpp"
#include "finetune/training_run.hpp"

namespace rigd::finetune {

// The run of a queued multimodal start request; throws when the request cannot make a run.
using PrepareQueuedRun =
    std::function<std::function<boost::asio::awaitable<void>()>(const boost::json::object& request, QueueHook queued)>;

// Settles entries a stopped service left starting (by the launched run's record), then dispatches for the life
// of the loop.
void start_queue_dispatcher(boost::asio::io_context& loop, RunQueue& queue, RunServices& llm_runs,
                            PrepareQueuedRun prepare_multimodal);

}  // namespace rigd::finetune
