#pragma once
// One multimodal fine-tuning run from its start request to its end, as an LLM run goes: the script is written,
// launched with its output streamed into training.log and to every dashboard client, stopped through the
// launcher named in LMM_pid.txt. Its state is kept in LMMTrainingStateManager; it never spans several machines.

#include <boost/asio/awaitable.hpp>

#include "finetune/training_run.hpp"
#include "multimodal/records.hpp"

namespace rigd::multimodal {

// One whole run; returns when it has ended and never throws.
boost::asio::awaitable<void> run(finetune::RunServices& services, LMMFinetuneConfigDTO request,
                                finetune::QueueHook queued = {});

}  // namespace rigd::multimodal
