#pragma once
// At start-up: the run an earlier service launched (active_run.json). One whose launcher still runs in the
// run's session and names the run's output folder is adopted: reported running, its console followed again and
// stoppable as before. One that ended while no service ran is recorded as ended, with how it ended, and whatever
// it left of its session is killed. Call once the fine-tuning routes exist and before serving.

#include <boost/asio/io_context.hpp>

#include "finetune/training_run.hpp"

namespace rigd::finetune {

void recover_active_run(boost::asio::io_context& loop, RunServices& llm_runs, RunServices& multimodal_runs);

}  // namespace rigd::finetune
