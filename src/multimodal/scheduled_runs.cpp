#include "multimodal/scheduled_runs.hpp"

#include <boost/json.hpp>

#include "multimodal/training_run.hpp"

namespace rigd::multimodal {
namespace bj = boost::json;

finetune::LMMFinetuneScheduleRecord make_lmm_schedule_record(const LMMFinetuneScheduleDTO& request) {
    finetune::LMMFinetuneScheduleRecord record;
    record.is_schedule = request.is_schedule;
    record.experiment_name = request.experiment_name;
    record.is_resume = request.is_resume;
    record.resume_from_checkpoint = request.resume_from_checkpoint;
    record.visible_devices = request.visible_devices;
    record.model_path = request.model_path;
    record.dataset = request.dataset;
    record.learning_rate = request.learning_rate;
    record.num_train_epochs = request.num_train_epochs;
    record.per_device_train_batch_size = request.per_device_train_batch_size;
    record.lr_scheduler_type = request.lr_scheduler_type;
    record.save_strategy = request.save_strategy;
    record.save_steps = request.save_steps;
    record.precision = request.precision;
    record.finetuning_type = request.finetuning_type;
    record.lora_targets = request.lora_targets;
    record.deepspeed_config = request.deepspeed_config;
    record.flash_attn = request.flash_attn;
    record.max_length = request.max_length;
    record.num_layer_trainable = request.num_layer_trainable;
    record.name_module_trainable = request.name_module_trainable;
    record.lora_r = request.lora_r;
    record.lora_alpha = request.lora_alpha;
    record.lora_dropout = request.lora_dropout;
    record.quantization_bit = request.quantization_bit;
    record.expand_config = request.expand_config;
    record.output_dir = request.output_dir;
    record.schedule_start_time = request.schedule_start_time;
    record.schedule_end_time = request.schedule_end_time;
    record.schedule_is_repeat = request.schedule_is_repeat;
    record.schedule_repeat_start_time = request.schedule_repeat_start_time;
    record.schedule_repeat_end_time = request.schedule_repeat_end_time;
    record.percentage = 0;
    return record;
}

finetune::PrepareScheduledRun scheduled_run_preparer(finetune::RunServices& services) {
    return [&services](const bj::object& record) -> finetune::ScheduledRun {
        bj::object fields = record;
        const bj::value* checkpoint = fields.if_contains("resume_from_checkpoint");
        if (checkpoint != nullptr && checkpoint->is_null()) fields["resume_from_checkpoint"] = "";
        if (const bj::value* dataset = fields.if_contains("dataset"); dataset != nullptr && dataset->is_string()) {
            fields["dataset"] = bj::array{*dataset};
        }
        for (const char* name : {"IMAGE_FOLDER", "image_tower", "VIDEO_FOLDER", "video_tower"}) fields[name] = "";
        LMMFinetuneConfigDTO request = finetune::read_scheduled_request<LMMFinetuneConfigDTO>(std::move(fields));
        return [&services, request]() { return run(services, request); };
    };
}

}  // namespace rigd::multimodal
