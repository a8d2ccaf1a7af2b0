/*
 * Turns a fine-tuning start request into the text settings a run is launched with.
 * TrainingConfig::load reads the defaults from the configuration's training section;
 * make_run_settings copies the request across, writing numbers as text and adding paths from the
 * settings; apply_extra_arguments then lets the request's expand_config entries override settings
 * by name. The override goes through tables of member pointers, so a text setting becomes
 * overridable by adding a row, and the entries matched by no table or list come back to the
 * caller.
 */
#include "finetune/run_settings.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "finetune/deepspeed_config.hpp"
#include "finetune/script_values.hpp"
#include "json/json_text.hpp"

namespace rigd::finetune {
namespace {

constexpr std::string_view kSection = "training";

using TextMember = std::string RunSettings::*;
using SwitchMember = bool RunSettings::*;

// The run settings extra arguments may replace, by the name the entry gives.
constexpr std::array<std::pair<std::string_view, TextMember>, 34> kTextSettings = {{
    {"stage", &RunSettings::stage},
    {"experiment_name", &RunSettings::experiment_name},
    {"visible_devices", &RunSettings::visible_devices},
    {"dataset", &RunSettings::dataset},
    {"max_length", &RunSettings::max_length},
    {"finetuning_type", &RunSettings::finetuning_type},
    {"num_layer_trainable", &RunSettings::num_layer_trainable},
    {"name_module_trainable", &RunSettings::name_module_trainable},
    {"per_device_train_batch_size", &RunSettings::per_device_train_batch_size},
    {"lr_scheduler_type", &RunSettings::lr_scheduler_type},
    {"save_strategy", &RunSettings::save_strategy},
    {"save_steps", &RunSettings::save_steps},
    {"learning_rate", &RunSettings::learning_rate},
    {"num_train_epochs", &RunSettings::num_train_epochs},
    {"precision", &RunSettings::precision},
    {"lora_targets", &RunSettings::lora_targets},
    {"lora_r", &RunSettings::lora_r},
    {"lora_alpha", &RunSettings::lora_alpha},
    {"lora_dropout", &RunSettings::lora_dropout},
    {"quantization_bit", &RunSettings::quantization_bit},
    {"model_path", &RunSettings::model_path},
    {"expand_config", &RunSettings::expand_config},
    {"resume_from_checkpoint", &RunSettings::resume_from_checkpoint},
    {"output_dir", &RunSettings::output_dir},
    {"ori_deepspeed_config", &RunSettings::ori_deepspeed_config},
    {"finetune_dir_path", &RunSettings::finetune_dir_path},
    {"cuda_version", &RunSettings::cuda_version},
    {"rocm_version", &RunSettings::rocm_version},
    {"wandb_disabled", &RunSettings::wandb_disabled},
    {"gradient_accumulation_steps", &RunSettings::gradient_accumulation_steps},
    {"logging_steps", &RunSettings::logging_steps},
    {"preprocessing_num_workers", &RunSettings::preprocessing_num_workers},
    {"local_port", &RunSettings::local_port},
    {"hostfile_path", &RunSettings::hostfile_path},
}};

// Switches can only be turned on by an entry: its value is ignored.
constexpr std::array<std::pair<std::string_view, SwitchMember>, 4> kSwitches = {{
    {"overwrite_cache", &RunSettings::overwrite_cache},
    {"plot_loss", &RunSettings::plot_loss},
    {"is_resume", &RunSettings::is_resume},
    {"is_multinode", &RunSettings::is_multinode},
}};

// These names are accepted and dropped: they change no setting and are not handed back as extra
// arguments.
constexpr std::array<std::string_view, 4> kTakenWithoutEffect = {"overwrite_output_dir", "training_script",
                                                                 "deepspeed_config", "conda_env"};

template <class Table>
auto find(const Table& table, std::string_view name) {
    // A linear search that answers the first row with that name, or table.end() when there is
    // none.
    return std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; });
}

}  // namespace

TrainingConfig TrainingConfig::load(const Settings& settings) {
    const IniFile file = settings.load_config();
    return TrainingConfig{
        .conda_env = file.require(kSection, "default_conda_env"),
        .conda_env_amd = file.require(kSection, "default_conda_env_amd"),
        .training_script = file.require(kSection, "default_training_script"),
        .cuda_version = file.require(kSection, "default_cuda_version"),
        .rocm_version = file.require(kSection, "default_rocm_version"),
        .wandb_disabled = file.require(kSection, "default_wandb_disabled"),
    };
}

const std::string& TrainingConfig::conda_env_for(std::string_view gpu_maker) const {
    // Only the exact text "NVIDIA" picks conda_env; any other maker, including an empty one, gets
    // the AMD environment.
    return gpu_maker == "NVIDIA" ? conda_env : conda_env_amd;
}

RunSettings make_run_settings(const FinetuneConfigDTO& request, const Settings& settings, const TrainingConfig& config,
                              const std::string& run_time) {
    RunSettings run;
    run.experiment_name = request.experiment_name;
    run.visible_devices = request.visible_devices;
    run.dataset = request.dataset;
    // Numeric request fields become decimal text, so a max_length of 2048 is stored as "2048".
    run.max_length = std::to_string(request.max_length);
    run.finetuning_type = request.finetuning_type;
    run.num_layer_trainable = std::to_string(request.num_layer_trainable);
    run.name_module_trainable = request.name_module_trainable;
    run.per_device_train_batch_size = std::to_string(request.per_device_train_batch_size);
    run.lr_scheduler_type = request.lr_scheduler_type;
    run.save_strategy = request.save_strategy;
    run.save_steps = std::to_string(request.save_steps);
    run.learning_rate = request.learning_rate;
    run.num_train_epochs = std::to_string(request.num_train_epochs);
    run.precision = request.precision;
    run.lora_targets = request.lora_targets;
    run.lora_r = std::to_string(request.lora_r);
    run.lora_alpha = std::to_string(request.lora_alpha);
    // An explicit null means "not chosen": the launcher would refuse the text None, so the default stands.
    run.lora_dropout = json::python_float_repr(request.lora_dropout.value_or(0.05));
    run.quantization_bit = request.quantization_bit;
    run.flash_attn = request.flash_attn;
    run.model_path = request.model_path;
    run.expand_config = request.expand_config;
    run.resume_from_checkpoint = request.resume_from_checkpoint;
    run.is_resume = request.is_resume;
    run.is_multinode = request.is_multinode;
    run.multinode_info = request.multinode_info;
    // Each run gets its own subfolder named by run_time, so runs with the same requested
    // output_dir do not share files.
    run.output_dir = request.output_dir + "/" + run_time;
    // The requested deepspeed name is kept as given, while deepspeed_config holds what
    // map__deepspeed_config_json makes of it.
    run.ori_deepspeed_config = request.deepspeed_config;
    run.deepspeed_config = map__deepspeed_config_json(settings, request.deepspeed_config);
    run.finetune_dir_path = settings.load_finetune_path("default_finetune_dir_path").value();
    run.cuda_version = config.cuda_version;
    run.rocm_version = config.rocm_version;
    run.wandb_disabled = config.wandb_disabled;
    // The hostfile path is always under the home folder; the request cannot set it here, only
    // through an extra argument.
    run.hostfile_path = (settings.home() / "hostfile.txt").string();
    return run;
}

ExpandConfig apply_extra_arguments(RunSettings& run, const ExpandConfig& entries) {
    ExpandConfig extra;
    // Entries apply in order, so of two entries with the same name the later one wins.
    for (const auto& entry : entries) {
        if (const auto text = find(kTextSettings, entry.name); text != kTextSettings.end()) {
            // An entry such as learning_rate = 1e-4 replaces the value make_run_settings set.
            run.*(text->second) = entry.value;
        } else if (const auto on = find(kSwitches, entry.name); on != kSwitches.end()) {
            run.*(on->second) = true;  // entry values are never empty, and any text counts as on
        } else if (entry.name == "flash_attn") {
            // Any flash_attn entry turns it off, whatever its value says.
            run.flash_attn = false;
        } else if (entry.name == "multinode_info") {
            // Throwing here ends the whole call, but entries before this one have already changed
            // run.
            throw ScriptValueError("Refused expand_config entry multinode_info: the node list cannot be given as text");
        } else if (std::find(kTakenWithoutEffect.begin(), kTakenWithoutEffect.end(), entry.name) ==
                   kTakenWithoutEffect.end()) {
            // Names no table or list knows are passed back in their original order.
            extra.push_back(entry);
        }
    }
    return extra;
}

}  // namespace rigd::finetune
