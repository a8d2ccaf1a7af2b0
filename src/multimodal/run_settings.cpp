/*
 * Turns a multimodal start request into the run's settings: the LLM script settings filled from
 * the request with the fixed multimodal values, plus the dataset list and the four folder and
 * encoder paths. `apply_multimodal_extra_arguments` then sorts extra-argument entries between
 * these fields, the LLM script settings and plain argument lines.
 */
#include "multimodal/run_settings.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace rigd::multimodal {
namespace fs = std::filesystem;

namespace {

using FolderMember = std::string MultimodalRunSettings::*;

// Maps each entry name to the member it sets, so one lookup in `apply_multimodal_extra_arguments`
// can set any of the four fields through a pointer to member.
constexpr std::array<std::pair<std::string_view, FolderMember>, 4> kFolders = {{
    {"IMAGE_FOLDER", &MultimodalRunSettings::IMAGE_FOLDER},
    {"image_tower", &MultimodalRunSettings::image_tower},
    {"VIDEO_FOLDER", &MultimodalRunSettings::VIDEO_FOLDER},
    {"video_tower", &MultimodalRunSettings::video_tower},
}};

// LLM run settings a multimodal run does not have.
constexpr std::array<std::string_view, 5> kNotMultimodalSettings = {"is_multinode", "multinode_info", "local_port",
                                                                    "hostfile_path", "finetune_dir_path"};

}  // namespace

MultimodalRunSettings make_multimodal_run_settings(const LMMFinetuneConfigDTO& request, const Settings& settings,
                                                   const finetune::TrainingConfig& config,
                                                   const std::string& run_time) {
    MultimodalRunSettings run;
    finetune::RunSettings& s = run.script;
    s.experiment_name = request.experiment_name;
    s.visible_devices = request.visible_devices;
    s.max_length = std::to_string(request.max_length);
    s.finetuning_type = request.finetuning_type;
    s.num_layer_trainable = "3";
    s.name_module_trainable = "mlp";
    s.per_device_train_batch_size = std::to_string(request.per_device_train_batch_size);
    s.lr_scheduler_type = request.lr_scheduler_type;
    s.save_strategy = request.save_strategy;
    s.save_steps = std::to_string(request.save_steps);
    s.learning_rate = request.learning_rate;
    s.num_train_epochs = std::to_string(request.num_train_epochs);
    s.precision = "fp16";
    s.lora_targets = "q_proj,v_proj";
    s.lora_r = std::to_string(request.lora_r);
    s.lora_alpha = std::to_string(request.lora_alpha);
    s.lora_dropout = "0.05";
    s.quantization_bit = request.quantization_bit;
    s.flash_attn = false;
    s.model_path = home_relative(request.model_path, settings.home());
    s.expand_config = request.expand_config;
    s.resume_from_checkpoint = request.resume_from_checkpoint;
    s.is_resume = request.is_resume;
    // Each run gets its own subfolder: an output_dir "out" with run_time T gives "out/T".
    s.output_dir = request.output_dir + "/" + run_time;
    s.ori_deepspeed_config = request.deepspeed_config;
    // The launcher and every data path are absolute, so the working folder only has to exist.
    s.finetune_dir_path = settings.load_finetune_path("default_finetune_dir_path").value();
    s.cuda_version = config.cuda_version;
    s.rocm_version = config.rocm_version;
    s.wandb_disabled = config.wandb_disabled;
    // The dataset list is kept apart from the script settings, whose own dataset field is left
    // unused.
    run.dataset = request.dataset;
    // Request paths go through home_relative with the service's home folder, but entries applied
    // later are stored as given.
    run.IMAGE_FOLDER = home_relative(request.IMAGE_FOLDER, settings.home());
    run.image_tower = home_relative(request.image_tower, settings.home());
    run.VIDEO_FOLDER = home_relative(request.VIDEO_FOLDER, settings.home());
    run.video_tower = home_relative(request.video_tower, settings.home());
    return run;
}

finetune::ExpandConfig apply_multimodal_extra_arguments(MultimodalRunSettings& run,
                                                        const finetune::ExpandConfig& entries) {
    finetune::ExpandConfig extra;
    // Checks run in a fixed order per entry: folder names, then "dataset", then names the
    // multimodal run lacks, then everything else through the LLM rules. Lines are appended as they
    // arise, so the returned lines keep the entry order.
    for (const auto& entry : entries) {
        const auto folder = std::find_if(kFolders.begin(), kFolders.end(),
                                         [&](const auto& known) { return known.first == entry.name; });
        if (folder != kFolders.end()) {
            run.*(folder->second) = entry.value;
        } else if (entry.name == "dataset") {
            // A dataset entry replaces the whole list with that single file.
            run.dataset = {entry.value};
        } else if (std::find(kNotMultimodalSettings.begin(), kNotMultimodalSettings.end(), entry.name) !=
                   kNotMultimodalSettings.end()) {
            extra.push_back(entry);
        } else {
            // The LLM rules are applied one entry at a time so that any lines they return land in
            // this entry's place in the order.
            for (auto& line : finetune::apply_extra_arguments(run.script, {entry})) extra.push_back(std::move(line));
        }
    }
    return extra;
}

}  // namespace rigd::multimodal
