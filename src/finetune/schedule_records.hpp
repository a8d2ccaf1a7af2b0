#pragma once
// The schedule request and the schedule record kept in schedule.json, declared once: parsing with field
// errors, the JSON form in the file's member order and the schema all come from these declarations. Plain
// values; copy them freely.

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "finetune/records.hpp"
#include "http/records.hpp"

namespace rigd::finetune {

// Body of POST /finetune_schedule: the start request's fields (multi-node ones optional here), the window, and
// the multimodal folders and towers, which are accepted so the multimodal form can post here and then dropped.
struct FinetuneScheduleDTO {
    std::string experiment_name;
    std::string visible_devices;
    std::string dataset;
    long long max_length = 0;
    std::string finetuning_type;
    long long num_layer_trainable = 0;
    std::string name_module_trainable;
    long long per_device_train_batch_size = 0;
    std::string lr_scheduler_type;
    std::string save_strategy;
    long long save_steps = 0;
    std::string learning_rate;
    long long num_train_epochs = 0;
    std::string precision;
    std::string lora_targets;
    long long lora_r = 0;
    long long lora_alpha = 0;
    std::optional<double> lora_dropout = 0.05;
    std::string quantization_bit;
    bool flash_attn = false;
    std::string deepspeed_config;
    std::string model_path;
    std::string expand_config;
    std::string output_dir;
    std::string resume_from_checkpoint;
    bool is_resume = false;
    http::Defaulted<bool> is_multinode{false};
    http::Defaulted<std::vector<MultinodeNodeDTO>> multinode_info;
    http::Defaulted<bool> is_tp{false};
    bool is_schedule = false;
    http::Defaulted<std::string> schedule_start_time{"2025-04-11 09:00:00"};
    http::Defaulted<std::string> schedule_end_time{"2025-04-11 18:00:00"};
    http::Defaulted<bool> schedule_is_repeat{false};
    http::Defaulted<std::string> schedule_repeat_start_time{"08:30:00"};
    http::Defaulted<std::string> schedule_repeat_end_time{"12:30:00"};
    http::Defaulted<std::string> IMAGE_FOLDER{""};
    http::Defaulted<std::string> image_tower{""};
    http::Defaulted<std::string> VIDEO_FOLDER{""};
    http::Defaulted<std::string> video_tower{""};
};
BOOST_DESCRIBE_STRUCT(FinetuneScheduleDTO, (),
                      (experiment_name, visible_devices, dataset, max_length, finetuning_type, num_layer_trainable,
                       name_module_trainable, per_device_train_batch_size, lr_scheduler_type, save_strategy,
                       save_steps, learning_rate, num_train_epochs, precision, lora_targets, lora_r, lora_alpha,
                       lora_dropout, quantization_bit, flash_attn, deepspeed_config, model_path, expand_config,
                       output_dir, resume_from_checkpoint, is_resume, is_multinode, multinode_info, is_tp,
                       is_schedule, schedule_start_time, schedule_end_time, schedule_is_repeat,
                       schedule_repeat_start_time, schedule_repeat_end_time, IMAGE_FOLDER, image_tower,
                       VIDEO_FOLDER, video_tower))

// The one record of schedule.json as the multimodal schedule writes it, members in the file's order; the LLM
// record extends it by the multi-node members, whose absence is how the schedule checks tell the two apart.
// `resume_from_checkpoint` turns null when a schedule stops a run that has no checkpoint yet; `percentage` is
// whatever number the trainer log last reported (0 when the schedule is set).
struct LMMFinetuneScheduleRecord {
    bool is_schedule = false;
    std::string experiment_name;
    bool is_resume = false;
    std::optional<std::string> resume_from_checkpoint;
    std::string visible_devices;
    std::string model_path;
    std::string dataset;
    std::string learning_rate;
    long long num_train_epochs = 0;
    long long per_device_train_batch_size = 0;
    std::string lr_scheduler_type;
    std::string save_strategy;
    long long save_steps = 0;
    std::string precision;
    std::string finetuning_type;
    std::string lora_targets;
    std::string deepspeed_config;
    bool flash_attn = false;
    long long max_length = 0;
    long long num_layer_trainable = 0;
    std::string name_module_trainable;
    long long lora_r = 0;
    long long lora_alpha = 0;
    std::optional<double> lora_dropout;
    std::string quantization_bit;
    std::string expand_config;
    std::string output_dir;
    std::string schedule_start_time;
    std::string schedule_end_time;
    bool schedule_is_repeat = false;
    std::string schedule_repeat_start_time;
    std::string schedule_repeat_end_time;
    boost::json::value percentage = 0;
};
BOOST_DESCRIBE_STRUCT(LMMFinetuneScheduleRecord, (),
                      (is_schedule, experiment_name, is_resume, resume_from_checkpoint, visible_devices, model_path,
                       dataset, learning_rate, num_train_epochs, per_device_train_batch_size, lr_scheduler_type,
                       save_strategy, save_steps, precision, finetuning_type, lora_targets, deepspeed_config,
                       flash_attn, max_length, num_layer_trainable, name_module_trainable, lora_r, lora_alpha,
                       lora_dropout, quantization_bit, expand_config, output_dir, schedule_start_time,
                       schedule_end_time, schedule_is_repeat, schedule_repeat_start_time, schedule_repeat_end_time,
                       percentage))

struct FinetuneScheduleRecord : LMMFinetuneScheduleRecord {
    bool is_multinode = false;
    std::vector<boost::json::value> multinode_info;  // the nodes as the client sent them
    bool is_tp = false;
};
BOOST_DESCRIBE_STRUCT(FinetuneScheduleRecord, (LMMFinetuneScheduleRecord), (is_multinode, multinode_info, is_tp))

// The members both kinds of schedule request set alike, with percentage 0.
template <class ScheduleRequest>
void set_schedule_members(LMMFinetuneScheduleRecord& record, const ScheduleRequest& request) {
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
}

// schedule.json as the service writes it: one record of either kind while a run is booked.
struct ScheduleFile {
    http::Defaulted<std::vector<FinetuneScheduleRecord>> finetune_schedule;
};
BOOST_DESCRIBE_STRUCT(ScheduleFile, (), (finetune_schedule))

struct LMMScheduleFile {
    http::Defaulted<std::vector<LMMFinetuneScheduleRecord>> finetune_schedule;
};
BOOST_DESCRIBE_STRUCT(LMMScheduleFile, (), (finetune_schedule))

// The record a schedule request sets, with percentage 0. `multinode_info_as_sent` is the request's node list
// as it arrived (the validated form would add null members the client never sent).
FinetuneScheduleRecord make_schedule_record(const FinetuneScheduleDTO& request,
                                            std::vector<boost::json::value> multinode_info_as_sent);

}  // namespace rigd::finetune
