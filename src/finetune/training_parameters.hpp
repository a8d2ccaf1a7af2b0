#pragma once
// The settings of a fine-tuning run read back from its launch script, for the form that shows the current run
// or a run about to be resumed. Free functions over script files; each call reads anew and keeps nothing.

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "common/settings.hpp"

namespace rigd::finetune {

// The launcher's options between the `deepspeed` command and the `--deepspeed` option, name to text in script
// order (a repeated name keeps its first place and its last text), for every option written with exactly one
// word (flags and texts with blanks are left out), then `precision` (the first of fp16, bf16, fp32, tf32 the
// script mentions) and `experiment_name`; every text passed through ui_standardization. Quotes the script wrote
// stay. {} when the file cannot be read, never names `deepspeed` or has no EXPERIMENT_NAME=.
boost::json::object read_training_parameters(const std::filesystem::path& script);

// read_training_parameters of the utility folder's run_training.sh: the current run.
boost::json::object get_training_parameters(const Settings& settings);

// The form's fields from a run's parameters, typed; members the script lacks keep the values below.
struct ResumeTrainingParametersDTO {
    std::string experiment_name;
    boost::json::value learning_rate = 0;  // a number, or the integer 0 when the script has none
    long long num_train_epochs = 0;
    long long per_device_train_batch_size = 0;
    std::optional<std::string> lr_scheduler_type;
    std::optional<std::string> save_strategy;
    long long save_steps = 0;
    std::optional<std::string> precision;
    std::optional<std::string> finetuning_type;
    std::optional<std::string> lora_targets;
    bool flash_attn = false;
    long long max_length = 0;
    long long lora_r = 0;
    double lora_alpha = 0.0;
    double lora_dropout = 0.0;
    std::string quantization_bit = "None";
};
BOOST_DESCRIBE_STRUCT(ResumeTrainingParametersDTO, (),
                      (experiment_name, learning_rate, num_train_epochs, per_device_train_batch_size,
                       lr_scheduler_type, save_strategy, save_steps, precision, finetuning_type, lora_targets,
                       flash_attn, max_length, lora_r, lora_alpha, lora_dropout, quantization_bit))

// Integers and numbers are read as Python's int() and float() read text (signs and digit-separating
// underscores allowed); a text that does not convert, or converts to a number JSON cannot hold, throws
// http::HttpError 500 naming the parameter. `lora_targets` comes from `lora_target`; `flash_attn` is on when
// present and not empty.
ResumeTrainingParametersDTO map_training_parameter_with_option(const boost::json::object& parameters);

// The parameters of the run that owns `checkpoint_path` (a folder `<run directory>/output/checkpoint-<step>`,
// where "%2f" stands for "/"), read from the run directory's run_training.sh and mapped. A missing script gives
// the values of a script without parameters.
ResumeTrainingParametersDTO get_resume_training_parameters(const std::string& checkpoint_path);

// Cleans a parameter text for display: the old DeepSpeed file names become the memory placement they stood
// for, "--deepspeed" becomes "offloading", and dashes and the tool names are removed.
std::string ui_standardization(std::string text);

}  // namespace rigd::finetune
