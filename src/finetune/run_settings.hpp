#pragma once
// The settings of one fine-tuning run as its launch script uses them, and the training settings every run
// takes from the training settings file. Plain values: a run owns its RunSettings and nothing else sees it.

#include <string>
#include <string_view>
#include <vector>

#include "common/settings.hpp"
#include "finetune/expand_config.hpp"
#include "finetune/records.hpp"

namespace rigd::finetune {

// Section [training] of the training settings file, read once when the subsystem initialises.
struct TrainingConfig {
    std::string conda_env;
    std::string conda_env_amd;
    std::string training_script;  // read so a missing key stops the start; nothing depends on its value
    std::string cuda_version;
    std::string rocm_version;
    std::string wandb_disabled;

    // Throws SettingsError naming the section and the key of a missing required key.
    static TrainingConfig load(const Settings& settings);

    // The NVIDIA environment for "NVIDIA", the AMD one for any other maker ("AMD", "Unknown").
    const std::string& conda_env_for(std::string_view gpu_maker) const;
};

// Every value the script writes is held as the text it is written as: extra arguments may replace any of them
// with text, numbers included.
struct RunSettings {
    std::string stage = "sft";
    std::string experiment_name;
    std::string visible_devices;
    std::string dataset;
    std::string max_length;
    std::string finetuning_type;
    std::string num_layer_trainable;
    std::string name_module_trainable;
    std::string per_device_train_batch_size;
    std::string lr_scheduler_type;
    std::string save_strategy;
    std::string save_steps;
    std::string learning_rate;
    std::string num_train_epochs;
    std::string precision;
    std::string lora_targets;
    std::string lora_r;
    std::string lora_alpha;
    std::string lora_dropout;
    std::string quantization_bit;
    bool flash_attn = false;
    std::string model_path;
    std::string expand_config;
    std::string resume_from_checkpoint;
    bool is_resume = false;
    bool is_multinode = false;
    std::vector<MultinodeNodeDTO> multinode_info;
    std::string output_dir;  // the run directory: the requested folder, "/", the time the run was made
    std::string ori_deepspeed_config;  // the memory placement as sent
    std::string deepspeed_config;      // the DeepSpeed file chosen for it
    std::string finetune_dir_path;
    std::string cuda_version;
    std::string rocm_version;
    std::string wandb_disabled;
    std::string conda_env;  // chosen when the script is written
    bool overwrite_cache = true;
    bool plot_loss = true;
    std::string gradient_accumulation_steps = "1";
    std::string logging_steps = "1";
    std::string preprocessing_num_workers = "96";
    std::string local_port = "8891";  // master port of multi-node runs
    std::string hostfile_path;
};

// The run settings of a request. `run_time` is the run directory's time text ("%Y-%m-%d-%H-%M-%S").
RunSettings make_run_settings(const FinetuneConfigDTO& request, const Settings& settings, const TrainingConfig& config,
                              const std::string& run_time);

// Applies the entries that name a run setting and answers the others, in entry order, as the extra argument
// lines. A replaced switch (overwrite_cache, plot_loss, is_resume, is_multinode) is on; a replaced flash_attn
// is off, since only the boolean true turns it on. overwrite_output_dir, training_script, deepspeed_config and
// conda_env are taken without effect. Throws ScriptValueError for multinode_info, which text cannot stand for.
ExpandConfig apply_extra_arguments(RunSettings& run, const ExpandConfig& entries);

}  // namespace rigd::finetune
