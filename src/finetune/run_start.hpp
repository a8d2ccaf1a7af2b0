#pragma once
// What the start routes of both kinds of fine-tuning share: taking the one-run claim for a start request.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "finetune/run_claim.hpp"

namespace rigd::finetune {

inline constexpr const char* kRunGoing = "A fine-tuning run is already going: stop it before starting another";

// The claim for a start request. A run that was told to stop (or ended) still kills its processes for up to a
// second or two, so while no registry reports a run going, the request waits up to 10 s for the claim instead of
// being refused. Throws http::HttpError 409 (kRunGoing) when it cannot be had.
boost::asio::awaitable<std::shared_ptr<TrainingRunClaim>> claim_run_for_start();

}  // namespace rigd::finetune
