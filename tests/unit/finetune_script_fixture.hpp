/*
 * Shared scaffolding for the script-writer tests. ScriptWriterTest builds a scratch tree, fixes
 * the clock and the time zone, writes a request's script through TrainingProcess, and reads it
 * back from the tree's run_training.sh. Expected script text is kept as templates with {home} and
 * {tree} placeholders that with_paths fills in, and split_lines, join_lines and kIndent let a test
 * edit single lines of it. SetUp must run before context() or write(), since both depend on the
 * settings it creates.
 */
#pragma once
// The scratch development tree the script-writer tests share: a utility folder holding an earlier script and
// pid file, a home folder, the LLaMA-Factory hand-off and an os-release, with local time in UTC, and the
// script the base request gives there.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/registries.hpp"
#include "common/settings.hpp"
#include "finetune/script_writer.hpp"
#include "test_support.hpp"

namespace rigd::finetune::script_test {

namespace fs = std::filesystem;

// The training section that TrainingConfig::load reads. Its environment names, script name and
// toolkit versions are the ones the expected header lines show.
inline constexpr const char* kTrainingIni = R"([training]
default_conda_env = llama_factory
default_conda_env_amd = llama_factory_rocm
default_training_script = run_training.sh
default_cuda_version = 12.1
default_rocm_version = 6.1.3
default_wandb_disabled = true
default_LMM_validation_conda_env = validation
default_LMM_validation_conda_env_amd = validation_rocm
)";

// 2025-04-11 09:00:00 in the UTC zone the fixture sets.
inline const std::chrono::system_clock::time_point kRunTime =
    std::chrono::sys_days{std::chrono::year{2025} / 4 / 11} + std::chrono::hours{9};

// {home} is the user's home, {tree} the utility folder (the development tree's root).
inline constexpr const char* kSingleNodeHeader = R"SH(#!/bin/bash
                EXPERIMENT_NAME="demo run"
                eval "$(/opt/miniconda3/bin/conda shell.bash hook)"
                cd {home}
                conda activate llama_factory
                export PATH=/usr/local/cuda-12.1/bin:${PATH}
                export LD_LIBRARY_PATH=/usr/local/cuda-12.1/lib64:${LD_LIBRARY_PATH}
                export PATH=$PATH:/opt/rocm-6.1.3/bin:/opt/rocm-6.1.3/opencl/bin
                export ROCM_PATH=/opt/rocm-6.1.3
                export HIP_PATH=$ROCM_PATH/hip
                export LD_LIBRARY_PATH=$ROCM_PATH/lib:$LD_LIBRARY_PATH
                export NCCL_P2P_DISABLE=1
                export NCCL_IB_DISABLE=1
                export NCCL_SHM_DISABLE=1
                export WANDB_DISABLED=true
                export CUDA_VISIBLE_DEVICES=0,1
                deepspeed --num_gpus 2 \
                --num_nodes 1 \
                /opt/LLaMA-Factory/src/train.py \)SH";

// The argument lines of the base request (LoRA, fp16, flash attention off), its template and launch lines.
inline constexpr const char* kLoraArguments = R"SH(
                --stage sft \
                --model_name_or_path "{home}/model/Llama-2-7b-chat-hf" \
                --do_train \
                 \
                --dataset_dir {home}/data \
                --dataset "oaast_sft" \
                --max_length 2048 \
                --finetuning_type lora \
                 \
                 \
                --output_dir "{home}/output/2025-04-11-09-00-00/output/" \
                --overwrite_cache \
                --per_device_train_batch_size 4 \
                --gradient_accumulation_steps 1 \
                --lr_scheduler_type cosine \
                --logging_steps 1 \
                --save_strategy steps \
                --save_steps 500 \
                --learning_rate 5e-5 \
                --num_train_epochs 3 \
                --plot_loss \
                --fp16 \
                --lora_target q_proj,v_proj \
                --lora_r 8 \
                --lora_alpha 16 \
                --lora_dropout 0.05 \
                 \
                 \
                --preprocessing_num_workers 96 \
                --template default \
                --deepspeed "/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json" & echo $! > {tree}/pid.txt)SH";

// Sixteen spaces, the indent every line of the expected templates carries, for tests that build or
// change lines.
inline const std::string kIndent(16, ' ');

// Reads the file whole in binary mode so line endings are compared as written. A file that cannot
// be opened yields an empty string.
inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits at each '\n' and keeps the text after the last one, so "a\nb\n" gives {"a", "b", ""}.
// join_lines then rebuilds the original text exactly.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    return text;
}

// Searching resumes after each inserted text, so a replacement that itself contains from is not
// replaced again.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
}

// fs::status follows symlinks, so a link is judged by its target's permissions; owner, group and
// others must all have execute.
inline bool executable_by_all(const fs::path& file) {
    const fs::perms p = fs::status(file).permissions();
    return (p & fs::perms::owner_exec) != fs::perms::none && (p & fs::perms::group_exec) != fs::perms::none &&
           (p & fs::perms::others_exec) != fs::perms::none;
}

// A development tree whose utility folder holds an earlier script and pid file, a home folder, the LLaMA-Factory
// hand-off and an os-release, all under one scratch folder, with local time in UTC.
class ScriptWriterTest : public ::testing::Test {
protected:
    // TZ is set to UTC and tzset called before anything formats the time, so kRunTime turns into
    // the same run folder name on any machine.
    void SetUp() override {
        zone_.emplace("TZ", "UTC");
        ::tzset();
        MachinePaths machine;
        machine.tmp_root = dir_.path() / "tmp";
        machine.os_release = dir_.path() / "os-release";
        set_ubuntu("22.04");
        // The hand-off file holds the framework folder with a trailing line break, while the
        // expected lines use the folder without it.
        dir_.write("tmp/_LLaMA_temp/llama_factory_path.txt", "/opt/LLaMA-Factory\n");
        dir_.write("tree/src/lib/source/config/local.ini", kTrainingIni);
        // An earlier pid file and script sit in the tree, so tests can check what writing
        // replaces.
        dir_.write("tree/pid.txt", "4242\n");
        dir_.write("tree/run_training.sh", kEarlierScript);
        fs::create_directories(home());
        settings_.emplace(false, tree(), home(), machine, "local");
        // The GPU count on TrainingStateManager is shared across tests. It is set to 1 here and
        // again in TearDown, so one test's change cannot reach the next.
        TrainingStateManager::set_num_training_gpu(1);
    }
    void TearDown() override {
        // Resetting zone_ ends the ScopedEnv before tzset rereads the time zone; the other order
        // would leave the C library with UTC.
        zone_.reset();
        ::tzset();
        TrainingStateManager::set_num_training_gpu(1);
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path tree() const { return dir_.path() / "tree"; }
    // The run folder named after kRunTime in UTC, under the request's output_dir. The expected
    // --output_dir line points inside it.
    fs::path run_dir() const { return home() / "output" / "2025-04-11-09-00-00"; }
    void set_ubuntu(const std::string& version) const { dir_.write("os-release", "VERSION_ID=\"" + version + "\"\n"); }

    std::string with_paths(std::string text) const {
        replace_all(text, "{home}", home().string());
        replace_all(text, "{tree}", tree().string());
        return text;
    }

    // The base request: the form's choices for a LoRA run on two GPUs.
    FinetuneConfigDTO request() const {
        FinetuneConfigDTO r;
        r.experiment_name = "demo run";
        r.visible_devices = "0,1";
        r.dataset = (home() / "data/oaast_sft.json").string();
        r.max_length = 2048;
        r.finetuning_type = "lora";
        r.num_layer_trainable = 3;
        r.name_module_trainable = "mlp";
        r.per_device_train_batch_size = 4;
        r.lr_scheduler_type = "cosine";
        r.save_strategy = "steps";
        r.save_steps = 500;
        r.learning_rate = "5e-5";
        r.num_train_epochs = 3;
        r.precision = "fp16";
        r.lora_targets = "q_proj,v_proj";
        r.lora_r = 8;
        r.lora_alpha = 16;
        r.quantization_bit = "None";
        r.flash_attn = false;
        r.deepspeed_config = "VRAM Only";
        r.model_path = (home() / "model/Llama-2-7b-chat-hf").string();
        r.output_dir = (home() / "output").string();
        r.resume_from_checkpoint = (home() / "output/checkpoint").string();
        return r;
    }

    // own_address and now are closures over fixed values, so every call the writer makes sees the
    // same machine address and clock. gpu_maker is passed through as given.
    ScriptContext context(std::string gpu_maker = "NVIDIA", std::chrono::system_clock::time_point now = kRunTime,
                          std::string own_address = "192.168.1.10") const {
        return ScriptContext{.settings = *settings_,
                             .config = TrainingConfig::load(*settings_),
                             .gpu_maker = std::move(gpu_maker),
                             .own_address = [own_address] { return own_address; },
                             .now = [now] { return now; }};
    }

    // Writes the script of `r` and answers the utility folder's run_training.sh.
    std::string write(const FinetuneConfigDTO& r, ScriptContext c) const {
        // write_script must replace the tree's run_training.sh, which SetUp seeded with
        // kEarlierScript. The file is read back only after the process object has written it.
        TrainingProcess process(r, std::move(c));
        process.write_script();
        return read_text(tree() / "run_training.sh");
    }
    std::string write(const FinetuneConfigDTO& r) const { return write(r, context()); }

    // Header and arguments are joined with no separator, because kLoraArguments begins with its
    // own line break after the header's final backslash.
    std::string lora_script() const { return with_paths(std::string(kSingleNodeHeader) + kLoraArguments); }

    static constexpr const char* kEarlierScript = "#!/bin/bash\necho earlier\n";
    test_support::TempDir dir_;
    std::optional<test_support::ScopedEnv> zone_;
    std::optional<Settings> settings_;
};

// Argument line n (1-based) is script line kHeaderLines + n of a single-node script.
inline constexpr std::size_t kHeaderLines = 19;

}  // namespace rigd::finetune::script_test
