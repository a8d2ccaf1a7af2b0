#pragma once
// The multimodal schedule request, declared once: parsing with field errors and the schema come from this
// declaration. The record it sets is finetune::LMMFinetuneScheduleRecord. Plain values; copy them freely.

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "http/records.hpp"

namespace rigd::multimodal {

// Body of POST /LMM_finetune_schedule; `dataset` is one file here. Every member but lora_dropout is required.
struct LMMFinetuneScheduleDTO {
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
    std::string schedule_start_time;
    std::string schedule_end_time;
    bool schedule_is_repeat = false;
    std::string schedule_repeat_start_time;
    std::string schedule_repeat_end_time;
    bool is_schedule = false;
};
BOOST_DESCRIBE_STRUCT(LMMFinetuneScheduleDTO, (),
                      (experiment_name, visible_devices, dataset, max_length, finetuning_type, num_layer_trainable,
                       name_module_trainable, per_device_train_batch_size, lr_scheduler_type, save_strategy,
                       save_steps, learning_rate, num_train_epochs, precision, lora_targets, lora_r, lora_alpha,
                       lora_dropout, quantization_bit, flash_attn, deepspeed_config, model_path, expand_config,
                       output_dir, resume_from_checkpoint, is_resume, schedule_start_time, schedule_end_time,
                       schedule_is_repeat, schedule_repeat_start_time, schedule_repeat_end_time, is_schedule))

}  // namespace rigd::multimodal
