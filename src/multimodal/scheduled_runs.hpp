#pragma once
// Multimodal schedule records: the record a schedule request sets, and the run the schedule checks start when a
// multimodal record falls due.

#include "finetune/queue_dispatcher.hpp"
#include "finetune/scheduler.hpp"
#include "finetune/training_run.hpp"
#include "multimodal/schedule_records.hpp"

namespace rigd::multimodal {

// The record a schedule request sets, with percentage 0.
finetune::LMMFinetuneScheduleRecord make_lmm_schedule_record(const LMMFinetuneScheduleDTO& request);

// The run of a due record, read with the start request's rules: its one dataset file as the list, no image or
// video folders or encoders (the record keeps none). The options a multimodal run does not take (precision,
// LoRA targets and dropout, flash attention, freeze layers) are left out; the run uses its fixed values.
finetune::PrepareScheduledRun scheduled_run_preparer(finetune::RunServices& services);

// The run of a queued start request (read with the start request's rules).
finetune::PrepareQueuedRun queued_run_preparer(finetune::RunServices& services);

}  // namespace rigd::multimodal
