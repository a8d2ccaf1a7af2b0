#pragma once
// The fine-tuning start request, declared once: parsing with field errors, the JSON form and the schema all
// come from these declarations. Plain values; copy them freely.

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/records.hpp"

namespace rigd::finetune {

// One machine of a node scan. Only `port` (the network interface name) and `GPUs` are relied on; the other
// members are carried along as the scan reported them.
struct MultinodeNodeDTO {
    std::optional<std::string> username;
    std::optional<std::string> deviceName;
    std::optional<std::string> host_ip;
    std::string port;
    std::optional<boost::json::value> CPUs;
    std::vector<boost::json::value> GPUs;
    std::optional<boost::json::value> SSD;
    std::optional<boost::json::value> memory;
};
BOOST_DESCRIBE_STRUCT(MultinodeNodeDTO, (), (username, deviceName, host_ip, port, CPUs, GPUs, SSD, memory))

// Body of the start request. `learning_rate` is text on purpose ("5e-5"): the script writes it as sent, so a
// JSON number is refused rather than reformatted.
struct FinetuneConfigDTO {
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
    bool is_multinode = false;
    std::vector<MultinodeNodeDTO> multinode_info;
    bool is_tp = false;
};
BOOST_DESCRIBE_STRUCT(FinetuneConfigDTO, (),
                      (experiment_name, visible_devices, dataset, max_length, finetuning_type, num_layer_trainable,
                       name_module_trainable, per_device_train_batch_size, lr_scheduler_type, save_strategy,
                       save_steps, learning_rate, num_train_epochs, precision, lora_targets, lora_r, lora_alpha,
                       lora_dropout, quantization_bit, flash_attn, deepspeed_config, model_path, expand_config,
                       output_dir, resume_from_checkpoint, is_resume, is_multinode, multinode_info, is_tp))

}  // namespace rigd::finetune
