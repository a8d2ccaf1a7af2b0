#pragma once
// The multimodal fine-tuning start request, declared once: parsing with field errors, the JSON form and the
// schema all come from this declaration. Plain values; copy them freely.

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "http/records.hpp"

namespace rigd::multimodal {

// Every member is required. The image and video folders and encoders are kept with the run settings; the
// training framework's script takes none of them. `learning_rate` is text, written as sent.
struct LMMFinetuneConfigDTO {
    std::string experiment_name;
    std::string IMAGE_FOLDER;
    std::string image_tower;
    std::string VIDEO_FOLDER;
    std::string video_tower;
    std::string visible_devices;
    std::vector<std::string> dataset;
    long long max_length = 0;
    std::string finetuning_type;
    long long per_device_train_batch_size = 0;
    std::string lr_scheduler_type;
    std::string save_strategy;
    long long save_steps = 0;
    std::string learning_rate;
    long long num_train_epochs = 0;
    long long lora_r = 0;
    long long lora_alpha = 0;
    std::string quantization_bit;
    std::string deepspeed_config;
    std::string model_path;
    std::string expand_config;
    std::string output_dir;
    std::string resume_from_checkpoint;
    bool is_resume = false;
};
BOOST_DESCRIBE_STRUCT(LMMFinetuneConfigDTO, (),
                      (experiment_name, IMAGE_FOLDER, image_tower, VIDEO_FOLDER, video_tower, visible_devices, dataset,
                       max_length, finetuning_type, per_device_train_batch_size, lr_scheduler_type, save_strategy,
                       save_steps, learning_rate, num_train_epochs, lora_r, lora_alpha, quantization_bit,
                       deepspeed_config, model_path, expand_config, output_dir, resume_from_checkpoint, is_resume))

}  // namespace rigd::multimodal
