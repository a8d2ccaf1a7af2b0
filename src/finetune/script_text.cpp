/*
 * Builds the bash text of a deepspeed training launch. ScriptText accumulates lines after the
 * shebang. A single-node or multinode header sets the environment and starts the deepspeed
 * command. Train.py options, the extra entries, the template and finally the launch line follow,
 * each as one backslash-continued line. The launch line backgrounds the command and saves its pid.
 * check_run_values runs each value through check_script_value under the kind of text the script
 * puts it in.
 */
#include "finetune/script_text.hpp"

#include <algorithm>
#include <utility>

#include "common/conda.hpp"
#include "finetune/script_values.hpp"

namespace rigd::finetune {

namespace {

// Argument lines always use 16 blanks; the multinode header uses 20.
const std::string kArgumentIndent(16, ' ');
const std::string kMultinodeIndent(20, ' ');

// The two lines of the conda prologue; the script puts its `cd` between them.
std::pair<std::string, std::string> prologue_lines(const MachinePaths& machine, const std::string& env) {
    const std::string prologue = conda_shell_prologue(machine, env);
    // The first line ends at the first newline and the second at the next. If there is no second
    // newline, npos makes the substring run to the end.
    const std::size_t first_end = prologue.find('\n');
    const std::size_t second_end = prologue.find('\n', first_end + 1);
    return {prologue.substr(0, first_end), prologue.substr(first_end + 1, second_end - first_end - 1)};
}

class ScriptText {
public:
    // Every line starts with a newline rather than ending with one, so the first line follows
    // "#!/bin/bash" and the text has no trailing newline.
    void line(std::string_view indent, std::string_view text) {
        text_ += '\n';
        text_ += indent;
        text_ += text;
    }
    // An argument line, or an empty continuation when the condition is false, so the line count stays.
    void argument(bool when, const std::string& text) { line(kArgumentIndent, when ? text + " \\" : " \\"); }
    // Moves the text out, so it is meant to be called once, at the end.
    std::string take() { return std::move(text_); }

private:
    std::string text_ = "#!/bin/bash";
};

void common_header(ScriptText& script, const std::string& indent, const RunSettings& run, const Settings& settings) {
    const MachinePaths& machine = settings.machine();
    // The hook line, then `cd`, then the activate line: the script changes into the finetune
    // folder between the two prologue lines.
    const auto [hook, activate] = prologue_lines(machine, run.conda_env);
    // For example, cuda_prefix "/opt" with cuda_version "12.1" gives "/opt/cuda-12.1", whose bin
    // and lib64 go on the paths.
    const std::string cuda = (machine.cuda_prefix / ("cuda-" + run.cuda_version)).string();
    const std::string rocm = (machine.rocm_prefix / ("rocm-" + run.rocm_version)).string();
    script.line(indent, "EXPERIMENT_NAME=\"" + run.experiment_name + "\"");
    script.line(indent, hook);
    script.line(indent, "cd " + run.finetune_dir_path);
    script.line(indent, activate);
    script.line(indent, "export PATH=" + cuda + "/bin:${PATH}");
    script.line(indent, "export LD_LIBRARY_PATH=" + cuda + "/lib64:${LD_LIBRARY_PATH}");
    script.line(indent, "export PATH=$PATH:" + rocm + "/bin:" + rocm + "/opencl/bin");
    script.line(indent, "export ROCM_PATH=" + rocm);
    script.line(indent, "export HIP_PATH=$ROCM_PATH/hip");
    script.line(indent, "export LD_LIBRARY_PATH=$ROCM_PATH/lib:$LD_LIBRARY_PATH");
}

void single_node_header(ScriptText& script, const RunSettings& run, const Settings& settings, bool shm_disable) {
    common_header(script, kArgumentIndent, run, settings);
    script.line(kArgumentIndent, "export NCCL_P2P_DISABLE=1");
    script.line(kArgumentIndent, "export NCCL_IB_DISABLE=1");
    if (shm_disable) script.line(kArgumentIndent, "export NCCL_SHM_DISABLE=1");
    script.line(kArgumentIndent, "export WANDB_DISABLED=" + run.wandb_disabled);
    script.line(kArgumentIndent, "export CUDA_VISIBLE_DEVICES=" + run.visible_devices);
    // The GPU count is the number of comma-separated device ids, e.g. "0,1,2" gives --num_gpus 3.
    script.line(kArgumentIndent, "deepspeed --num_gpus " + std::to_string(count_entries(run.visible_devices)) + " \\");
    script.line(kArgumentIndent, "--num_nodes 1 \\");
    script.line(kArgumentIndent, settings.llama_factory_dir() + "/src/train.py \\");
}

void multinode_header(ScriptText& script, const RunSettings& run, const Settings& settings,
                      const std::string& master_address) {
    std::string interfaces;
    // Starts from the first node's count so the minimum is over real nodes; an empty node list
    // gives 0. Nodes with 4 and 2 GPUs give --num_gpus 2. Ports "eth0" and "ib0" are joined into
    // "eth0,ib0".
    std::size_t gpus = run.multinode_info.empty() ? 0 : run.multinode_info.front().GPUs.size();
    for (const auto& node : run.multinode_info) {
        interfaces += (interfaces.empty() ? "" : ",") + node.port;
        gpus = std::min(gpus, node.GPUs.size());
    }
    const std::string& indent = kMultinodeIndent;
    common_header(script, indent, run, settings);
    script.line(indent + " ", "NCCL_P2P_DISABLE=1");
    script.line(indent + " ", "NCCL_SOCKET_IFNAME=" + interfaces);
    script.line(indent, "export NCCL_IB_DISABLE=1");
    script.line(indent, "export WANDB_DISABLED=" + run.wandb_disabled);
    script.line(indent, "export CUDA_VISIBLE_DEVICES=0");
    script.line(indent, "export NCCL_DEBUG=INFO");
    script.line(indent, "export NCCL_SHM_DISABLE=1");
    script.line(indent, "deepspeed --num_gpus " + std::to_string(gpus) + " \\");
    script.line(indent, "--num_nodes " + std::to_string(run.multinode_info.size()) + " \\");
    script.line(indent, "--master_addr " + master_address + " \\");
    script.line(indent, "--master_port " + run.local_port + " \\");
    script.line(indent, "--hostfile " + run.hostfile_path + " \\");
    script.line(indent, settings.llama_factory_dir() + "/src/train.py \\");
}

void argument_lines(ScriptText& script, const RunSettings& run, const Settings& settings,
                    const std::string& dataset_names) {
    // These flags decide which type-specific argument lines carry text; the others stay empty
    // continuations.
    const bool freeze = run.finetuning_type == "freeze";
    const bool lora = run.finetuning_type == "lora";
    // value() throws std::bad_optional_access when the settings hold no such path.
    const std::string datasets = settings.load_finetune_path("default_datasets_path").value();
    script.argument(true, "--stage " + run.stage);
    script.argument(true, "--model_name_or_path \"" + run.model_path + "\"");
    script.argument(true, "--do_train");
    script.argument(false, "");  // where a resume puts its checkpoint option
    script.argument(true, "--dataset_dir " + datasets);
    script.argument(true, "--dataset \"" + dataset_names + "\"");
    script.argument(true, "--max_length " + run.max_length);
    script.argument(true, "--finetuning_type " + run.finetuning_type);
    script.argument(freeze, "--freeze_trainable_layers " + run.num_layer_trainable);
    script.argument(freeze, "--freeze_trainable_modules " + run.name_module_trainable);
    script.argument(true, "--output_dir \"" + run.output_dir + "/output/\"");
    script.argument(run.overwrite_cache, "--overwrite_cache");
    script.argument(true, "--per_device_train_batch_size " + run.per_device_train_batch_size);
    script.argument(true, "--gradient_accumulation_steps " + run.gradient_accumulation_steps);
    script.argument(true, "--lr_scheduler_type " + run.lr_scheduler_type);
    script.argument(true, "--logging_steps " + run.logging_steps);
    // An empty save_strategy leaves the line empty, and "None" is written as "no".
    script.argument(!run.save_strategy.empty(),
                    "--save_strategy " + (run.save_strategy == "None" ? std::string("no") : run.save_strategy));
    // --save_steps is written only with the "steps" strategy.
    script.argument(run.save_strategy == "steps", "--save_steps " + run.save_steps);
    script.argument(true, "--learning_rate " + run.learning_rate);
    script.argument(true, "--num_train_epochs " + run.num_train_epochs);
    script.argument(run.plot_loss, "--plot_loss");
    script.argument(true, "--" + run.precision);
    script.argument(lora, "--lora_target " + run.lora_targets);
    script.argument(lora, "--lora_r " + run.lora_r);
    script.argument(lora, "--lora_alpha " + run.lora_alpha);
    script.argument(lora, "--lora_dropout " + run.lora_dropout);
    // Quantization needs LoRA, and the text "None" means no option.
    script.argument(lora && run.quantization_bit != "None", "--quantization_bit " + run.quantization_bit);
    script.argument(run.flash_attn, "--flash_attn True");
    script.argument(true, "--preprocessing_num_workers " + run.preprocessing_num_workers);
}

}  // namespace

// The count is commas plus one, so "0,1" gives 2 and an empty string still gives 1.
std::size_t count_entries(const std::string& comma_separated) {
    return static_cast<std::size_t>(std::count(comma_separated.begin(), comma_separated.end(), ',')) + 1;
}

// Expand_config names and values must be non-empty words; paths placed inside double quotes are
// checked as quoted, and option words as identifiers.
void check_run_values(const RunSettings& run, const ExpandConfig& entries) {
    // A name is only shown in a message once it has passed.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries are numbered from 1 in messages, while multinode_info below uses its 0-based
        // index.
        check_script_value("expand_config (name of entry " + std::to_string(i + 1) + ")", entries[i].name,
                           ValueKind::word, Emptiness::refused);
        check_script_value("expand_config (value of --" + entries[i].name + ")", entries[i].value, ValueKind::word,
                           Emptiness::refused);
    }
    check_script_value("experiment_name", run.experiment_name, ValueKind::label);
    check_script_value("visible_devices", run.visible_devices, ValueKind::devices);
    check_script_value("model_path", run.model_path, ValueKind::quoted);
    check_script_value("output_dir", run.output_dir, ValueKind::quoted);
    check_script_value("resume_from_checkpoint", run.resume_from_checkpoint, ValueKind::word);
    check_script_value("learning_rate", run.learning_rate, ValueKind::decimal);
    // Pointers into `run` let one loop check all seven option words with their field names.
    const std::pair<const char*, const std::string*> option_words[] = {
        {"finetuning_type", &run.finetuning_type},     {"name_module_trainable", &run.name_module_trainable},
        {"lr_scheduler_type", &run.lr_scheduler_type}, {"save_strategy", &run.save_strategy},
        {"precision", &run.precision},                 {"lora_targets", &run.lora_targets},
        {"quantization_bit", &run.quantization_bit},
    };
    for (const auto& [field, value] : option_words) check_script_value(field, *value, ValueKind::identifier);
    for (std::size_t i = 0; i < run.multinode_info.size(); ++i) {
        check_script_value("multinode_info[" + std::to_string(i) + "].port", run.multinode_info[i].port,
                           ValueKind::identifier);
    }
}

std::string launch_line(const std::string& deepspeed_file, const std::string& utility_folder,
                        std::string_view pid_file_name) {
    // With "/cfg/ds.json", "/u" and "train.pid" this gives `--deepspeed "/cfg/ds.json" & echo $! >
    // /u/train.pid`. The `&` backgrounds the whole continued deepspeed command, and $! is its pid.
    return "--deepspeed \"" + deepspeed_file + "\" & echo $! > " + utility_folder + "/" + std::string(pid_file_name);
}

std::string compose_training_script(const RunSettings& run, const ExpandConfig& extra, const Settings& settings,
                                    const std::string& master_address, const ScriptForm& form) {
    ScriptText script;
    // Multinode scripts take their node count, master address, port and hostfile from `run`;
    // single-node scripts use form.nccl_shm_disable.
    if (run.is_multinode) {
        multinode_header(script, run, settings, master_address);
    } else {
        single_node_header(script, run, settings, form.nccl_shm_disable);
    }
    argument_lines(script, run, settings, form.dataset_names);
    // Extra entries come after the standard arguments; a flag entry is written without a value.
    for (const auto& entry : extra) {
        script.argument(true, entry.is_flag() ? "--" + entry.name : "--" + entry.name + " " + entry.value);
    }
    script.argument(true, "--template " + form.chat_template);
    // Every earlier argument ends with a backslash, so this line closes the deepspeed command.
    script.line(kArgumentIndent, launch_line(run.deepspeed_config,
                                             settings.load_finetune_path("default_utility_path").value(),
                                             form.pid_file_name));
    return script.take();
}


}  // namespace rigd::finetune
