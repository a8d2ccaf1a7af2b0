/*
 * Builds the schedule record from a schedule request and the two preparers that turn stored JSON
 * back into runnable multimodal runs. The scheduled preparer reshapes a schedule record into a
 * start request before parsing it, while the queued preparer parses the queued request as it
 * stands. Both parse when called and return a closure that calls `run` later with a copy of the
 * parsed request.
 */
#include "multimodal/scheduled_runs.hpp"

#include <boost/json.hpp>

#include "multimodal/training_run.hpp"

namespace rigd::multimodal {
namespace bj = boost::json;

finetune::LMMFinetuneScheduleRecord make_lmm_schedule_record(const LMMFinetuneScheduleDTO& request) {
    finetune::LMMFinetuneScheduleRecord record;
    finetune::set_schedule_members(record, request);
    return record;
}

finetune::PrepareScheduledRun scheduled_run_preparer(finetune::RunServices& services) {
    return [&services](const bj::object& record) -> finetune::ScheduledRun {
        bj::object fields = record;
        const bj::value* checkpoint = fields.if_contains("resume_from_checkpoint");
        // A null checkpoint would fail the required string member, so it becomes an empty string.
        if (checkpoint != nullptr && checkpoint->is_null()) fields["resume_from_checkpoint"] = "";
        if (const bj::value* dataset = fields.if_contains("dataset"); dataset != nullptr && dataset->is_string()) {
            // The schedule form holds one dataset file while the start request needs a list, so
            // the string is wrapped in a one-item array.
            fields["dataset"] = bj::array{*dataset};
        }
        // The start request requires the four folder and encoder fields, so they are set empty
        // here and any values in the record are replaced.
        for (const char* name : {"IMAGE_FOLDER", "image_tower", "VIDEO_FOLDER", "video_tower"}) fields[name] = "";
        // Parse errors surface when the preparer is called, before any run closure exists.
        LMMFinetuneConfigDTO request = finetune::read_scheduled_request<LMMFinetuneConfigDTO>(std::move(fields));
        return [&services, request]() { return run(services, request); };
    };
}

finetune::PrepareQueuedRun queued_run_preparer(finetune::RunServices& services) {
    return [&services](const bj::object& request, finetune::QueueHook queued) -> finetune::ScheduledRun {
        // Queued requests were written from a full start request, so no reshaping is needed; the
        // queue hook is passed on to `run`.
        LMMFinetuneConfigDTO fields = finetune::read_scheduled_request<LMMFinetuneConfigDTO>(request);
        return [&services, fields = std::move(fields), queued = std::move(queued)]() {
            return run(services, fields, queued);
        };
    };
}

}  // namespace rigd::multimodal
