#include "finetune/script_writer.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/conda.hpp"
#include "common/registries.hpp"
#include "finetune/deepspeed_config.hpp"
#include "finetune/resume_patch.hpp"
#include "finetune/script_values.hpp"

namespace rigd::finetune {
namespace fs = std::filesystem;

namespace {

const std::string kArgumentIndent(16, ' ');
const std::string kMultinodeIndent(20, ' ');

std::string run_time_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local));
}

std::size_t count_entries(const std::string& comma_separated) {
    return static_cast<std::size_t>(std::count(comma_separated.begin(), comma_separated.end(), ',')) + 1;
}

// The last path component without its last extension; leading dots start no extension (".hidden" keeps its name).
std::string dataset_name(std::string_view path) {
    const std::string_view base = path.substr(path.rfind('/') + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || base.find_first_not_of('.') >= dot) return std::string(base);
    return std::string(base.substr(0, dot));
}

// The two lines of the conda prologue; the script puts its `cd` between them.
std::pair<std::string, std::string> prologue_lines(const MachinePaths& machine, const std::string& env) {
    const std::string prologue = conda_shell_prologue(machine, env);
    const std::size_t first_end = prologue.find('\n');
    const std::size_t second_end = prologue.find('\n', first_end + 1);
    return {prologue.substr(0, first_end), prologue.substr(first_end + 1, second_end - first_end - 1)};
}

class ScriptText {
public:
    void line(std::string_view indent, std::string_view text) {
        text_ += '\n';
        text_ += indent;
        text_ += text;
    }
    // An argument line, or an empty continuation when the condition is false, so the line count stays.
    void argument(bool when, const std::string& text) { line(kArgumentIndent, when ? text + " \\" : " \\"); }
    std::string take() { return std::move(text_); }

private:
    std::string text_ = "#!/bin/bash";
};

void common_header(ScriptText& script, const std::string& indent, const RunSettings& run, const Settings& settings) {
    const MachinePaths& machine = settings.machine();
    const auto [hook, activate] = prologue_lines(machine, run.conda_env);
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

void single_node_header(ScriptText& script, const RunSettings& run, const Settings& settings) {
    common_header(script, kArgumentIndent, run, settings);
    script.line(kArgumentIndent, "export NCCL_P2P_DISABLE=1");
    script.line(kArgumentIndent, "export NCCL_IB_DISABLE=1");
    script.line(kArgumentIndent, "export NCCL_SHM_DISABLE=1");
    script.line(kArgumentIndent, "export WANDB_DISABLED=" + run.wandb_disabled);
    script.line(kArgumentIndent, "export CUDA_VISIBLE_DEVICES=" + run.visible_devices);
    script.line(kArgumentIndent, "deepspeed --num_gpus " + std::to_string(count_entries(run.visible_devices)) + " \\");
    script.line(kArgumentIndent, "--num_nodes 1 \\");
    script.line(kArgumentIndent, settings.llama_factory_dir() + "/src/train.py \\");
}

void multinode_header(ScriptText& script, const RunSettings& run, const Settings& settings,
                      const std::string& master_address) {
    std::string interfaces;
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

void argument_lines(ScriptText& script, const RunSettings& run, const Settings& settings) {
    const bool freeze = run.finetuning_type == "freeze";
    const bool lora = run.finetuning_type == "lora";
    const std::string datasets = settings.load_finetune_path("default_datasets_path").value();
    script.argument(true, "--stage " + run.stage);
    script.argument(true, "--model_name_or_path \"" + run.model_path + "\"");
    script.argument(true, "--do_train");
    script.argument(false, "");  // where a resume puts its checkpoint option
    script.argument(true, "--dataset_dir " + datasets);
    script.argument(true, "--dataset \"" + dataset_name(run.dataset) + "\"");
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
    script.argument(!run.save_strategy.empty(),
                    "--save_strategy " + (run.save_strategy == "None" ? std::string("no") : run.save_strategy));
    script.argument(run.save_strategy == "steps", "--save_steps " + run.save_steps);
    script.argument(true, "--learning_rate " + run.learning_rate);
    script.argument(true, "--num_train_epochs " + run.num_train_epochs);
    script.argument(run.plot_loss, "--plot_loss");
    script.argument(true, "--" + run.precision);
    script.argument(lora, "--lora_target " + run.lora_targets);
    script.argument(lora, "--lora_r " + run.lora_r);
    script.argument(lora, "--lora_alpha " + run.lora_alpha);
    script.argument(lora, "--lora_dropout " + run.lora_dropout);
    script.argument(lora && run.quantization_bit != "None", "--quantization_bit " + run.quantization_bit);
    script.argument(run.flash_attn, "--flash_attn True");
    script.argument(true, "--preprocessing_num_workers " + run.preprocessing_num_workers);
}

// Every request value the script carries, by the way the script carries it.
void check_run_values(const RunSettings& run, const ExpandConfig& entries) {
    // A name is only shown in a message once it has passed.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        check_script_value("expand_config (name of entry " + std::to_string(i + 1) + ")", entries[i].name,
                           ValueKind::word, Emptiness::refused);
        check_script_value("expand_config (value of --" + entries[i].name + ")", entries[i].value, ValueKind::word,
                           Emptiness::refused);
    }
    check_script_value("experiment_name", run.experiment_name, ValueKind::label);
    check_script_value("visible_devices", run.visible_devices, ValueKind::devices);
    check_script_value("dataset", dataset_name(run.dataset), ValueKind::quoted);
    check_script_value("model_path", run.model_path, ValueKind::quoted);
    check_script_value("output_dir", run.output_dir, ValueKind::quoted);
    check_script_value("resume_from_checkpoint", run.resume_from_checkpoint, ValueKind::word);
    check_script_value("learning_rate", run.learning_rate, ValueKind::decimal);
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

std::string read_file(const fs::path& file, const std::string& what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + what + " " + file.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("Cannot read " + what + " " + file.string());
    return text;
}

void write_file(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + file.string());
}

// chmod +x, without a shell.
void make_executable(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

fs::path without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string launch_line(const std::string& deepspeed_file, const std::string& utility_folder) {
    return "--deepspeed \"" + deepspeed_file + "\" & echo $! > " + utility_folder + "/pid.txt";
}

std::string compose_training_script(const RunSettings& run, const ExpandConfig& extra, const Settings& settings,
                                    const std::string& master_address) {
    ScriptText script;
    if (run.is_multinode) {
        multinode_header(script, run, settings, master_address);
    } else {
        single_node_header(script, run, settings);
    }
    argument_lines(script, run, settings);
    for (const auto& entry : extra) {
        script.argument(true, entry.is_flag() ? "--" + entry.name : "--" + entry.name + " " + entry.value);
    }
    script.argument(true, "--template default");
    script.line(kArgumentIndent,
                launch_line(run.deepspeed_config, settings.load_finetune_path("default_utility_path").value()));
    return script.take();
}

TrainingProcess::TrainingProcess(const FinetuneConfigDTO& request, ScriptContext context)
    : context_(std::move(context)),
      run_(make_run_settings(request, context_.settings, context_.config, run_time_text(context_.now()))) {}

void TrainingProcess::write_script() {
    const Settings& settings = context_.settings;
    const ExpandConfig entries = parse_expand_config(run_.expand_config);
    const ExpandConfig extra = apply_extra_arguments(run_, entries);
    check_run_values(run_, entries);

    run_.conda_env = context_.config.conda_env_for(context_.gpu_maker);
    std::string master_address;
    if (run_.is_multinode) {
        if (run_.multinode_info.empty()) {
            throw ScriptValueError("Refused multinode_info: a multi-node run needs at least one node");
        }
        master_address = context_.own_address ? context_.own_address() : std::string();
        check_script_value("master address", master_address, ValueKind::word, Emptiness::refused);
    }
    run_.deepspeed_config = map__deepspeed_config_json(settings, run_.ori_deepspeed_config);

    const fs::path utility = settings.load_finetune_path("default_utility_path").value();
    const fs::path utility_script = utility / "run_training.sh";
    const fs::path pid_file = utility / "pid.txt";
    if (run_.is_resume) {
        // Everything that can fail without touching a file goes first.
        const fs::path checkpoint = without_trailing_slashes(run_.resume_from_checkpoint);
        std::error_code ec;
        if (run_.resume_from_checkpoint.empty() || !fs::is_directory(checkpoint, ec)) {
            throw std::runtime_error("The checkpoint folder to resume from does not exist: " +
                                     run_.resume_from_checkpoint);
        }
        const std::string earlier = read_file(checkpoint.parent_path().parent_path() / "run_training.sh",
                                              "the script of the run being resumed");
        const std::string patched = patch_resumed_script(earlier, run_.resume_from_checkpoint,
                                                         launch_line(run_.deepspeed_config, utility.string()));
        write_file(pid_file, "");
        delete_rng_state_files(checkpoint);
        write_file(utility_script, patched);
        make_executable(utility_script);
    } else {
        const std::string script = compose_training_script(run_, extra, settings, master_address);
        const fs::path run_script = fs::path(run_.output_dir) / "run_training.sh";
        fs::create_directories(run_.output_dir);
        write_file(pid_file, "");
        write_file(utility_script, script);
        write_file(run_script, script);
        make_executable(utility_script);
        make_executable(run_script);
    }
    TrainingStateManager::set_last_output_dir(run_.output_dir);
    TrainingStateManager::set_num_training_gpu(static_cast<long long>(count_entries(run_.visible_devices)));
}

}  // namespace rigd::finetune
