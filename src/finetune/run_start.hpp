#pragma once
// What the start routes of both kinds of fine-tuning share: taking the one-run claim for a start request and
// starting the run in the background.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "finetune/run_claim.hpp"

namespace rigd::finetune {

inline constexpr const char* kRunGoing = "A fine-tuning run is already going: stop it before starting another";

// The claim for a start request. A run that was told to stop (or ended) still kills its processes for up to a
// second or two, so while no registry reports a run going, the request waits up to 10 s for the claim instead of
// being refused. Throws http::HttpError 409 (kRunGoing) when it cannot be had.
boost::asio::awaitable<std::shared_ptr<TrainingRunClaim>> claim_run_for_start();

// A start request's run: `Registry` says running at once, the run begins a tenth of a second later on the loop
// and holds the claim to its end, after which the registry says not running. `run()` answers the run's awaitable.
template <class Registry, class Run>
void start_in_background(boost::asio::io_context& loop, std::shared_ptr<TrainingRunClaim> claim, Run run) {
    namespace asio = boost::asio;
    Registry::set_training_running(true);
    asio::co_spawn(
        loop,
        [claim = std::move(claim), run = std::move(run)]() mutable -> asio::awaitable<void> {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            asio::steady_timer settle(executor, std::chrono::milliseconds(100));
            co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await run();
            Registry::set_training_running(false);
        },
        asio::detached);
}

}  // namespace rigd::finetune
