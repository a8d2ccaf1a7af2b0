/*
 * Checks the exact bash script that write produces against expected texts: the constants here and
 * the fixture's lora_script, with {home} and {tree} filled in by with_paths. The tests cover the
 * single-node and multinode headers, the conda environment chosen from the GPU maker, conditional
 * arguments that become empty continuation lines, and extra arguments from expand_config that
 * replace or follow the settings. They also cover resuming, which patches the earlier run's script
 * and removes top-level random-state files from the checkpoint, and call patch_resumed_script
 * directly. Side effects are asserted too: the script copies, their executable bits, the emptied
 * pid file and the registry's output folder and GPU count.
 */
#include "finetune/script_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/registries.hpp"
#include "finetune/resume_patch.hpp"
#include "finetune_script_fixture.hpp"

namespace rigd::finetune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace script_test;

// Header and launch lines for the two-node case; the LoRA argument lines from kLoraArguments
// follow them. NCCL_SOCKET_IFNAME joins each node's port in node order, and --master_addr is the
// first node's host_ip.
constexpr const char* kMultinodeHeader = R"SH(#!/bin/bash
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
                     NCCL_P2P_DISABLE=1
                     NCCL_SOCKET_IFNAME=enp1s0,enp2s0
                    export NCCL_IB_DISABLE=1
                    export WANDB_DISABLED=true
                    export CUDA_VISIBLE_DEVICES=0
                    export NCCL_DEBUG=INFO
                    export NCCL_SHM_DISABLE=1
                    deepspeed --num_gpus 2 \
                    --num_nodes 2 \
                    --master_addr 192.168.1.10 \
                    --master_port 8891 \
                    --hostfile {home}/hostfile.txt \
                    /opt/LLaMA-Factory/src/train.py \)SH";

// AMD machine on Ubuntu 24.04: full fine-tuning, one GPU, bf16, flash attention, save per epoch.
constexpr const char* kAmdFullScript = R"SH(#!/bin/bash
                EXPERIMENT_NAME="微調 實驗 #1"
                eval "$(/opt/miniconda3/bin/conda shell.bash hook)"
                cd {home}
                conda activate llama_factory_rocm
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
                export CUDA_VISIBLE_DEVICES=0
                deepspeed --num_gpus 1 \
                --num_nodes 1 \
                /opt/LLaMA-Factory/src/train.py \
                --stage sft \
                --model_name_or_path "{home}/model/Qwen2-7B-Instruct" \
                --do_train \
                 \
                --dataset_dir {home}/data \
                --dataset "alpaca_zh" \
                --max_length 4096 \
                --finetuning_type full \
                 \
                 \
                --output_dir "{home}/output/2025-04-11-09-00-00/output/" \
                --overwrite_cache \
                --per_device_train_batch_size 2 \
                --gradient_accumulation_steps 1 \
                --lr_scheduler_type linear \
                --logging_steps 1 \
                --save_strategy epoch \
                 \
                --learning_rate 1e-4 \
                --num_train_epochs 1 \
                --plot_loss \
                --bf16 \
                 \
                 \
                 \
                 \
                 \
                --flash_attn True \
                --preprocessing_num_workers 96 \
                --template default \
                --deepspeed "/opt/LLaMA-Factory/deepspeed/deepspeed_stage3d_2404.json" & echo $! > {tree}/pid.txt)SH";

// The base request must give exactly the fixture's LoRA script.
TEST_F(ScriptWriterTest, SingleNodeLoraScriptForNvidia) {
    const std::string script = write(request());
    EXPECT_EQ(script, lora_script());

    // The run directory gets the same script; both may be executed; the pid file waits for the launcher.
    EXPECT_EQ(read_text(run_dir() / "run_training.sh"), script);
    // Both copies must be executable by every user, not only by the owner.
    EXPECT_TRUE(executable_by_all(tree() / "run_training.sh"));
    EXPECT_TRUE(executable_by_all(run_dir() / "run_training.sh"));
    EXPECT_EQ(read_text(tree() / "pid.txt"), "");
    // The registry records the new run folder and the two GPUs of the base request's devices.
    EXPECT_EQ(TrainingStateManager::get_last_output_dir(), run_dir().string());
    EXPECT_EQ(TrainingStateManager::get_num_training_gpu(), 2);
}

TEST_F(ScriptWriterTest, SingleNodeFullScriptForAmdOnUbuntu2404) {
    // On this release the placement "VRAM + DRAM (parameters) + SSD (optimizers)" selects the
    // deepspeed_stage3d_2404.json file shown in the expected script.
    set_ubuntu("24.04");
    FinetuneConfigDTO r = request();
    r.experiment_name = "微調 實驗 #1";
    r.visible_devices = "0";
    r.dataset = (home() / "data/alpaca_zh.json").string();
    r.max_length = 4096;
    r.finetuning_type = "full";
    r.per_device_train_batch_size = 2;
    r.lr_scheduler_type = "linear";
    r.save_strategy = "epoch";
    r.learning_rate = "1e-4";
    r.num_train_epochs = 1;
    r.precision = "bf16";
    r.flash_attn = true;
    r.deepspeed_config = "VRAM + DRAM (parameters) + SSD (optimizers)";
    r.model_path = (home() / "model/Qwen2-7B-Instruct").string();
    EXPECT_EQ(write(r, context("AMD")), with_paths(kAmdFullScript));
    // The GPU count follows the single device "0".
    EXPECT_EQ(TrainingStateManager::get_num_training_gpu(), 1);
}

TEST_F(ScriptWriterTest, ActivatesTheNvidiaEnvironmentOnlyForNvidia) {
    // Only the first maker in the table gets the plain environment; any other, "Unknown" included,
    // gets the rocm one.
    for (const auto& [maker, environment] : std::vector<std::pair<std::string, std::string>>{
             {"NVIDIA", "llama_factory"}, {"AMD", "llama_factory_rocm"}, {"Unknown", "llama_factory_rocm"}}) {
        SCOPED_TRACE(maker);
        // Index 4 is the fifth line of the script, the conda activate line.
        EXPECT_EQ(split_lines(write(request(), context(maker)))[4], kIndent + "conda activate " + environment);
    }
}

TEST_F(ScriptWriterTest, MultinodeScriptOverTwoNodes) {
    FinetuneConfigDTO r = request();
    r.is_multinode = true;
    MultinodeNodeDTO first;
    first.host_ip = "192.168.1.10";
    first.port = "enp1s0";
    first.GPUs = {boost::json::object{{"name", "a"}}, boost::json::object{{"name", "b"}}};
    MultinodeNodeDTO second = first;
    second.host_ip = "192.168.1.11";
    second.port = "enp2s0";
    // The second node copies the first and then grows to four GPU entries; its count does not
    // affect --num_gpus in the header.
    second.GPUs.resize(4);
    r.multinode_info = {first, second};

    EXPECT_EQ(write(r), with_paths(std::string(kMultinodeHeader) + kLoraArguments));
    // The GPU count of the registry still follows visible_devices.
    EXPECT_EQ(TrainingStateManager::get_num_training_gpu(), 2);
}

// A change to the base request and the argument lines it alters.
struct LineCase {
    std::string name;
    std::function<void(FinetuneConfigDTO&)> change;
    // Argument numbers count from 1 after the header; all lines not listed must match the base
    // script.
    std::vector<std::pair<std::size_t, std::string>> argument_lines;  // argument number, text after the indent
};

// Each case is the base script with the named argument lines changed; every other line stays.
TEST_F(ScriptWriterTest, WritesConditionalArgumentsOrEmptyContinuations) {
    // An empty continuation keeps bash joining the surrounding lines while the unused argument
    // adds nothing, so the line count stays fixed.
    const std::string empty = " \\";
    const std::vector<LineCase> cases = {
        {"freeze", [](auto& r) { r.finetuning_type = "freeze"; },
         {{8, "--finetuning_type freeze \\"},
          {9, "--freeze_trainable_layers 3 \\"},
          {10, "--freeze_trainable_modules mlp \\"},
          {23, empty}, {24, empty}, {25, empty}, {26, empty}}},
        {"full", [](auto& r) { r.finetuning_type = "full"; },
         {{8, "--finetuning_type full \\"}, {23, empty}, {24, empty}, {25, empty}, {26, empty}}},
        {"LoRA on a 4-bit model", [](auto& r) { r.quantization_bit = "4"; }, {{27, "--quantization_bit 4 \\"}}},
        {"freezing ignores the quantization", [](auto& r) { r.finetuning_type = "freeze", r.quantization_bit = "8"; },
         {{8, "--finetuning_type freeze \\"},
          {9, "--freeze_trainable_layers 3 \\"},
          {10, "--freeze_trainable_modules mlp \\"},
          {23, empty}, {24, empty}, {25, empty}, {26, empty}}},
        {"save per epoch", [](auto& r) { r.save_strategy = "epoch"; },
         {{17, "--save_strategy epoch \\"}, {18, empty}}},
        {"save strategy None is written no", [](auto& r) { r.save_strategy = "None"; },
         {{17, "--save_strategy no \\"}, {18, empty}}},
        {"no save strategy", [](auto& r) { r.save_strategy = ""; }, {{17, empty}, {18, empty}}},
        {"flash attention", [](auto& r) { r.flash_attn = true; }, {{28, "--flash_attn True \\"}}},
        {"dropout sent as null keeps the default", [](auto& r) { r.lora_dropout.reset(); }, {}},
        {"dropout printed as Python prints floats", [](auto& r) { r.lora_dropout = 0.00001; },
         {{26, "--lora_dropout 1e-05 \\"}}},
        {"whole dropout", [](auto& r) { r.lora_dropout = 0; }, {{26, "--lora_dropout 0.0 \\"}}},
        {"dataset name loses only its last extension", [&](auto& r) { r.dataset = "/d/alpaca.zh.json"; },
         {{6, "--dataset \"alpaca.zh\" \\"}}},
        {"a dataset name beginning with a dot has no extension", [&](auto& r) { r.dataset = "/d/.hidden"; },
         {{6, "--dataset \".hidden\" \\"}}},
        {"dataset without folder or extension", [&](auto& r) { r.dataset = "identity"; },
         {{6, "--dataset \"identity\" \\"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinetuneConfigDTO r = request();
        c.change(r);
        std::vector<std::string> expected = split_lines(lora_script());
        // Argument n sits at expected[kHeaderLines + n - 1]; for example, argument 8 is the
        // fine-tuning type line.
        for (const auto& [n, text] : c.argument_lines) expected[kHeaderLines + n - 1] = kIndent + text;
        EXPECT_EQ(write(r), join_lines(expected));
    }
}

TEST_F(ScriptWriterTest, ExtraArgumentsReplaceSettingsOrFollowTheArguments) {
    FinetuneConfigDTO r = request();
    r.flash_attn = true;
    // Known names replace their argument in place: output_dir at 11, gradient_accumulation_steps
    // at 14 and learning_rate at 19. Other names are added after argument 29 in the order first
    // seen, each with its last value. training_script and overwrite_output_dir show up on no
    // expected line.
    r.expand_config =
        "--gradient_accumulation_steps 8 \\\n"
        "--warmup_ratio 0.1 \\\n"
        "--flash_attn True \\\n"          // replaced, so off: only the boolean true turns it on
        "--overwrite_cache False \\\n"    // any text turns a switch on
        "--do_eval \\\n"
        "--learning_rate 1e-4 \\\n"
        "--deepspeed_config VRAM \\\n"    // taken without effect: the placement decides the file
        "--conda_env other \\\n"          // chosen from the GPU maker all the same
        "--training_script x.sh \\\n"
        "--overwrite_output_dir \\\n"
        "--warmup_ratio 0.2 \\\n"         // the last value wins, in the first place
        "--max_steps -1 \\\n"
        "--output_dir " + (home() / "elsewhere").string();
    std::vector<std::string> expected = split_lines(lora_script());
    const auto argument = [&](std::size_t n) -> std::string& { return expected[kHeaderLines + n - 1]; };
    // A replaced output folder gains only "/output/", with no timestamped run folder in between.
    argument(11) = kIndent + "--output_dir \"" + (home() / "elsewhere").string() + "/output/\" \\";
    argument(14) = kIndent + "--gradient_accumulation_steps 8 \\";
    argument(19) = kIndent + "--learning_rate 1e-4 \\";
    // Flash attention becomes empty because the extra text replaced the boolean true.
    argument(28) = kIndent + " \\";
    // Inserted after argument 29, in first-seen order: warmup_ratio with its later value 0.2, then
    // do_eval, then max_steps.
    expected.insert(expected.begin() + kHeaderLines + 29, {kIndent + "--warmup_ratio 0.2 \\", kIndent + "--do_eval \\",
                                                          kIndent + "--max_steps -1 \\"});

    EXPECT_EQ(write(r), join_lines(expected));
    // The replaced output folder is the run directory, taken as given.
    EXPECT_EQ(read_text(home() / "elsewhere" / "run_training.sh"), join_lines(expected));
    // No timestamped run folder is made when the output folder is replaced.
    EXPECT_FALSE(fs::exists(run_dir()));
    EXPECT_EQ(TrainingStateManager::get_last_output_dir(), (home() / "elsewhere").string());
}

TEST_F(ScriptWriterTest, ExtraArgumentsMayReplaceTheDevices) {
    FinetuneConfigDTO r = request();
    r.expand_config = "--visible_devices 0,1,2,3";
    const std::vector<std::string> lines = split_lines(write(r));
    EXPECT_EQ(lines[15], kIndent + "export CUDA_VISIBLE_DEVICES=0,1,2,3");
    EXPECT_EQ(lines[16], kIndent + "deepspeed --num_gpus 4 \\");
    EXPECT_EQ(TrainingStateManager::get_num_training_gpu(), 4);
}

// Resuming: the earlier run's own script comes back with the checkpoint and the current placement.
TEST_F(ScriptWriterTest, ResumePatchesTheEarlierRunsScript) {
    ASSERT_EQ(write(request()), lora_script());
    const fs::path checkpoint = run_dir() / "output" / "checkpoint-500";
    // Only the top-level rng_state*.pth files should be removed; the .json file and the nested
    // .pth file stay.
    for (const char* file : {"rng_state.pth", "rng_state_1.pth", "model.safetensors", "rng_state.json",
                             "sub/rng_state_2.pth", "trainer_state.json"}) {
        dir_.write(fs::relative(checkpoint / file, dir_.path()), "x");
    }
    // The pid file is given old content so the test can see that resuming empties it.
    dir_.write("tree/pid.txt", "4242\n");

    FinetuneConfigDTO r = request();
    r.is_resume = true;
    r.resume_from_checkpoint = checkpoint.string();
    r.experiment_name = "another name";  // only the checkpoint and the placement come from the resume request
    r.deepspeed_config = "VRAM + DRAM (optimizers)";
    // A run time one hour later changes the registry's run folder name, but that folder is not
    // created.
    const std::string script = write(r, context("NVIDIA", kRunTime + 1h));

    std::string expected = lora_script();
    // The checkpoint goes in unquoted on its own line before --do_train, which then loses its
    // indent.
    replace_all(expected, kIndent + "--do_train \\\n",
                kIndent + "--resume_from_checkpoint " + checkpoint.string() + " \\\n--do_train \\\n");
    // The new placement picks the stage-2 file through the patched launch line.
    replace_all(expected, "deepspeed_stage1.json", "deepspeed_stage2.json");
    EXPECT_EQ(script, expected);
    EXPECT_TRUE(executable_by_all(tree() / "run_training.sh"));
    EXPECT_EQ(read_text(tree() / "pid.txt"), "");

    // The run's own copy stays as it was, and no new run directory is made.
    EXPECT_EQ(read_text(run_dir() / "run_training.sh"), lora_script());
    const fs::path new_run_dir = home() / "output" / "2025-04-11-10-00-00";
    EXPECT_FALSE(fs::exists(new_run_dir));
    // The registry still moves to the new run folder name although nothing is written there.
    EXPECT_EQ(TrainingStateManager::get_last_output_dir(), new_run_dir.string());

    // The random states go, so the resumed run does not replay them; everything else stays.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(checkpoint)) {
        if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), checkpoint).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"model.safetensors", "rng_state.json", "sub/rng_state_2.pth",
                                              "trainer_state.json"}));
}

TEST_F(ScriptWriterTest, ResumeThatCannotBePreparedTouchesNothing) {
    const fs::path checkpoint = run_dir() / "output" / "checkpoint-500";
    const fs::path rng_state = checkpoint / "rng_state.pth";
    const fs::path earlier_script = run_dir() / "run_training.sh";
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"checkpoint folder missing", [&] { fs::remove_all(checkpoint); }},
        {"earlier script missing", [&] { fs::remove(earlier_script); }},
        {"earlier script without a --do_train line",
         [&] { dir_.write(fs::relative(earlier_script, dir_.path()), "#!/bin/bash\necho hi \\\n--do_train\n"); }},
    };
    // Each case restores the random-state file and the earlier script, then spoils one
    // precondition; write must throw and leave the tree's script and pid file as they were.
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        dir_.write(fs::relative(rng_state, dir_.path()), "x");
        dir_.write(fs::relative(earlier_script, dir_.path()), lora_script());
        spoil();
        FinetuneConfigDTO r = request();
        r.is_resume = true;
        r.resume_from_checkpoint = checkpoint.string();
        EXPECT_THROW(write(r), std::runtime_error);
        EXPECT_EQ(read_text(tree() / "run_training.sh"), kEarlierScript);
        EXPECT_EQ(read_text(tree() / "pid.txt"), "4242\n");
        // The random-state file must survive a failed resume unless the case removed the whole
        // checkpoint folder.
        if (fs::exists(checkpoint)) {
            EXPECT_TRUE(fs::exists(rng_state));
        }
    }
    FinetuneConfigDTO r = request();
    r.is_resume = true;
    // An empty checkpoint path is refused in the same way.
    r.resume_from_checkpoint = "";
    EXPECT_THROW(write(r), std::runtime_error);
    EXPECT_EQ(read_text(tree() / "pid.txt"), "4242\n");
}

TEST(ResumePatch, SetsTheCheckpointAndLaunchLineWhereLinesBegin) {
    // Replaces everything from the first --deepspeed that begins a line to the end of the text.
    const std::string launch = R"(--deepspeed "/ds/new.json" & echo $! > /u/pid.txt)";
    // An existing checkpoint line with a value is replaced, quoted, wherever it begins a line.
    // With no such line, a bare option is inserted before the first line that is exactly
    // --do_train with a continuation, so "--do_train_later" and text inside quotes do not count.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {"an earlier resume's quoted checkpoint is replaced, not doubled",
         {"x\n    --resume_from_checkpoint \"/r/output/checkpoint-100\" \\\n--do_train \\\n"
          "    --deepspeed \"/ds/old.json\" & echo $! > /u/pid.txt",
          "x\n    --resume_from_checkpoint \"/r/output/checkpoint-500\" \\\n--do_train \\\n    " + launch}},
        {"every bare checkpoint option is replaced",
         {"--resume_from_checkpoint /a \\\n  --do_train \\\n--resume_from_checkpoint /b \\\n--deepspeed x",
          "--resume_from_checkpoint \"/r/output/checkpoint-500\" \\\n  --do_train \\\n"
          "--resume_from_checkpoint \"/r/output/checkpoint-500\" \\\n" + launch}},
        {"a checkpoint option without a value does not count",
         {"--resume_from_checkpoint \\\n  --do_train \\\n  --deepspeed x",
          "--resume_from_checkpoint \\\n  --resume_from_checkpoint /r/output/checkpoint-500 \\\n--do_train \\\n  " +
              launch}},
        {"option texts inside quoted values are left alone",
         {"EXPERIMENT_NAME=\"a --resume_from_checkpoint b --deepspeed c\"\n"
          "  --model_name_or_path \"/m/--deepspeed x\" \\\n  --do_train \\\n  --deepspeed \"/ds/old.json\" & echo",
          "EXPERIMENT_NAME=\"a --resume_from_checkpoint b --deepspeed c\"\n"
          "  --model_name_or_path \"/m/--deepspeed x\" \\\n  --resume_from_checkpoint /r/output/checkpoint-500 \\\n"
          "--do_train \\\n  " + launch}},
        {"only a --do_train that ends its line takes the option",
         {"--do_train_later \\\n--do_train \\\n", "--do_train_later \\\n--resume_from_checkpoint "
                                                    "/r/output/checkpoint-500 \\\n--do_train \\\n"}},
    };
    for (const auto& [name, texts] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(patch_resumed_script(texts.first, "/r/output/checkpoint-500", launch), texts.second);
    }
    // Without a place for the option the resume would silently train from the start: refused.
    EXPECT_THROW(patch_resumed_script("#!/bin/bash\n--do_train\n--deepspeed x", "/c", launch), ResumeError);
}

}  // namespace
}  // namespace rigd::finetune
