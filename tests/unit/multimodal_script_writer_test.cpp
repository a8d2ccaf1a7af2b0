/*
 * Tests that TrainingProcess writes the multimodal launch script line for line against one golden
 * image-dataset script. It also checks the files written around it and the settings it derives.
 * Most cases start from lmm_request, change a few members, and expect only certain argument lines
 * to differ. They address those lines by argument number, offset by kMultimodalHeaderLines. Other
 * cases check the DeepSpeed file chosen for each memory placement and release, extra arguments,
 * resuming, and refused values. In the refused cases nothing on disk may change. The fixture's
 * static training-state counters are shared, so SetUp resets them before each test.
 */
#include "multimodal/script_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/registries.hpp"
#include "finetune/deepspeed_config.hpp"
#include "finetune/script_values.hpp"
#include "finetune_script_fixture.hpp"

namespace rigd::multimodal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace finetune::script_test;

// A LoRA run of a LLaVA model on the image demo dataset, two GPUs, on an NVIDIA machine with Ubuntu 22.04.
constexpr const char* kImageScript = R"SH(#!/bin/bash
                EXPERIMENT_NAME="vision run"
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
                export WANDB_DISABLED=true
                export CUDA_VISIBLE_DEVICES=0,1
                deepspeed --num_gpus 2 \
                --num_nodes 1 \
                /opt/LLaMA-Factory/src/train.py \
                --stage sft \
                --model_name_or_path "{home}/model/llava-v1.5-7b" \
                --do_train \
                 \
                --dataset_dir {home}/data \
                --dataset "mllm_demo" \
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
                --template llava \
                --deepspeed "/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json" & echo $! > {tree}/LMM_pid.txt)SH";

// Argument line n (1-based) is script line kMultimodalHeaderLines + n: the header has no NCCL_SHM_DISABLE line.
constexpr std::size_t kMultimodalHeaderLines = 18;

// Extends the fine-tune script fixture, which provides home(), tree(), run_dir(), context() and
// the file helpers, with a multimodal request and a writer.
class MultimodalScriptWriterTest : public ScriptWriterTest {
protected:
    void SetUp() override {
        ScriptWriterTest::SetUp();
        // Seeds LMM_pid.txt with content so the tests can see the writer empty it, and sets the
        // GPU count to 1 so a later value of 2 can only have come from writing the script.
        dir_.write("tree/LMM_pid.txt", "5151\n");
        LMMTrainingStateManager::set_num_training_gpu(1);
    }

    // The base request: the image form's choices, with "~/" paths as the form sends them.
    LMMFinetuneConfigDTO lmm_request() const {
        LMMFinetuneConfigDTO r;
        r.experiment_name = "vision run";
        r.IMAGE_FOLDER = "~/data/llava_image_tune";
        r.image_tower = "~/model/clip-vit-large-patch14-336";
        r.visible_devices = "0,1";
        r.dataset = {"~/data/mllm_demo.json"};
        r.max_length = 2048;
        r.finetuning_type = "lora";
        r.per_device_train_batch_size = 4;
        r.lr_scheduler_type = "cosine";
        r.save_strategy = "steps";
        r.save_steps = 500;
        r.learning_rate = "5e-5";
        r.num_train_epochs = 3;
        r.lora_r = 8;
        r.lora_alpha = 16;
        r.quantization_bit = "None";
        r.deepspeed_config = "VRAM Only";
        r.model_path = "~/model/llava-v1.5-7b";
        // The output folder is already absolute, unlike the "~/" members, so it stays as given.
        r.output_dir = (home() / "output").string();
        return r;
    }

    // Reads the copy in tree(). If write_script throws, the exception leaves before the read,
    // which the refused-value test relies on.
    std::string write_lmm(const LMMFinetuneConfigDTO& r, finetune::ScriptContext c) const {
        TrainingProcess process(r, std::move(c));
        process.write_script();
        return read_text(tree() / "run_training.sh");
    }
    std::string write_lmm(const LMMFinetuneConfigDTO& r) const { return write_lmm(r, context()); }

    // The golden text holds {home} and {tree} placeholders, which with_paths fills in for this
    // fixture.
    std::string image_script() const { return with_paths(kImageScript); }
};

TEST_F(MultimodalScriptWriterTest, ImageDatasetScript) {
    const std::string script = write_lmm(lmm_request());
    EXPECT_EQ(script, image_script());

    // The run directory gets the same script; LMM_pid.txt waits for the launcher and pid.txt is not touched.
    EXPECT_EQ(read_text(run_dir() / "run_training.sh"), script);
    EXPECT_TRUE(executable_by_all(tree() / "run_training.sh"));
    EXPECT_TRUE(executable_by_all(run_dir() / "run_training.sh"));
    // Writing empties LMM_pid.txt for the launcher's "echo $!" to fill. The plain pid.txt keeps
    // the value the base fixture wrote.
    EXPECT_EQ(read_text(tree() / "LMM_pid.txt"), "");
    EXPECT_EQ(read_text(tree() / "pid.txt"), "4242\n");
    EXPECT_EQ(LMMTrainingStateManager::get_last_output_dir(), run_dir().string());
    // Two GPUs comes from counting the entries in visible_devices "0,1".
    EXPECT_EQ(LMMTrainingStateManager::get_num_training_gpu(), 2);
}

TEST_F(MultimodalScriptWriterTest, RunSettingsTakeTheFixedValuesAndTheTildeRule) {
    // Checks the derived settings directly, without writing any script.
    TrainingProcess process(lmm_request(), context());
    const MultimodalRunSettings& run = process.run_settings();
    EXPECT_EQ(run.script.model_path, (home() / "model/llava-v1.5-7b").string());
    EXPECT_EQ(run.IMAGE_FOLDER, (home() / "data/llava_image_tune").string());
    EXPECT_EQ(run.image_tower, (home() / "model/clip-vit-large-patch14-336").string());
    EXPECT_EQ(run.VIDEO_FOLDER, "");
    // These values are fixed and do not come from the request. "VRAM Only" maps to the stage 1
    // file.
    EXPECT_EQ(run.script.precision, "fp16");
    EXPECT_EQ(run.script.lora_targets, "q_proj,v_proj");
    EXPECT_EQ(run.script.lora_dropout, "0.05");
    EXPECT_FALSE(run.script.flash_attn);
    EXPECT_EQ(run.script.num_layer_trainable, "3");
    EXPECT_EQ(run.script.name_module_trainable, "mlp");
    EXPECT_EQ(run.script.deepspeed_config, "/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json");

    const fs::path home_dir = "/home/u";
    // Every "~/" is removed first, and only a path that is then relative is joined to the home.
    // For example, "/data/~/m" becomes "/data/m" and stays absolute. "model/plain" has no "~", so
    // it is not joined and comes back as sent.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~/model/llava-v1.5-7b", "/home/u/model/llava-v1.5-7b"},
        {"/data/~/m", "/data/m"},           // absolute once "~/" is gone: stays
        {"~/~/x", "/home/u/x"},             // every "~/" goes
        {"~model", "/home/u/~model"},       // a "~" without "/" is taken relative to the home
        {"/data/m/InternVL2-8B", "/data/m/InternVL2-8B"},
        {"model/plain", "model/plain"},     // no "~": as sent
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(home_relative(text, home_dir), expected);
    }
}

// One variation of the golden script: a change to the request and the argument lines it should
// rewrite. An empty list means the script must come out unchanged.
struct LineCase {
    std::string name;
    std::function<void(LMMFinetuneConfigDTO&)> change;
    std::vector<std::pair<std::size_t, std::string>> argument_lines;  // argument number, text after the indent
};

// Each case is the image script with the named argument lines changed; every other line stays.
TEST_F(MultimodalScriptWriterTest, ChangesAgainstTheImageScript) {
    // An unused argument position is still written as a blank line ending in a line continuation,
    // so line numbers stay fixed across cases.
    const std::string empty = " \\";
    const std::vector<LineCase> cases = {
        {"video and image datasets of a Qwen2-VL model",
         [](auto& r) {
             r.dataset = {"~/data/mllm_demo.json", "~/data/mllm_video_demo.json"};
             r.VIDEO_FOLDER = "~/data/video";
             r.model_path = "/models/Qwen2-VL-7B-Instruct";
         },
         {{2, "--model_name_or_path \"/models/Qwen2-VL-7B-Instruct\" \\"},
          {6, "--dataset \"mllm_demo mllm_video_demo\" \\"},
          {30, "--template qwen2_vl \\"}}},
        {"the llama test comes before the llava one", [](auto& r) { r.model_path = "/m/LLaVA-Llama-3-8B"; },
         {{2, "--model_name_or_path \"/m/LLaVA-Llama-3-8B\" \\"}, {30, "--template llama3 \\"}}},
        {"a dataset name is cut at its first dot", [](auto& r) { r.dataset = {"/d/a.b.json"}; },
         {{6, "--dataset \"a\" \\"}}},
        {"towers and folders change nothing",
         [](auto& r) {
             r.image_tower = "/elsewhere/tower";
             r.VIDEO_FOLDER = "/videos";
             r.video_tower = "/elsewhere/video_tower";
         },
         {}},
        {"full fine-tuning", [](auto& r) { r.finetuning_type = "full"; },
         {{8, "--finetuning_type full \\"}, {23, empty}, {24, empty}, {25, empty}, {26, empty}}},
        {"any other type is written as sent, freeze lines with the fixed values",
         [](auto& r) { r.finetuning_type = "freeze"; },
         {{8, "--finetuning_type freeze \\"},
          {9, "--freeze_trainable_layers 3 \\"},
          {10, "--freeze_trainable_modules mlp \\"},
          {23, empty}, {24, empty}, {25, empty}, {26, empty}}},
        {"8-bit LoRA", [](auto& r) { r.quantization_bit = "8"; }, {{27, "--quantization_bit 8 \\"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LMMFinetuneConfigDTO r = lmm_request();
        c.change(r);
        std::vector<std::string> expected = split_lines(image_script());
        // Argument n sits at zero-based index kMultimodalHeaderLines + n - 1. For example,
        // --dataset is argument 6, so it is at index 18 + 6 - 1 = 23.
        for (const auto& [n, text] : c.argument_lines) expected[kMultimodalHeaderLines + n - 1] = kIndent + text;
        EXPECT_EQ(write_lmm(r), join_lines(expected));
    }
}

TEST_F(MultimodalScriptWriterTest, PlacementsChooseTheDeepSpeedFile) {
    // The same placement text maps to a different file in the multimodal table than in the
    // fine-tune one, as the last lines of this test show.
    const std::string placement = "VRAM + DRAM (parameters) + SSD (optimizers)";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"24.04", placement, "deepspeed_stage3c_2404.json"},  // LLM runs take the 3d file here
        {"22.04", placement, "deepspeed_stage3c.json"},
        {"24.04", "VRAM + DRAM + SSD (optimizers + parameters)", "deepspeed_stage3d_2404.json"},
        {"24.04", "VRAM + DRAM (optimizers)", "deepspeed_stage2_2404.json"},
        {"22.04", "VRAM + DRAM (optimizers) + SSD (parameters)", "deepspeed_stage3b.json"},
    };
    for (const auto& [release, chosen, file] : cases) {
        SCOPED_TRACE(release + " " + chosen);
        set_ubuntu(release);
        LMMFinetuneConfigDTO r = lmm_request();
        r.deepspeed_config = chosen;
        // Only the last line is compared: it holds the chosen file and the redirect of the
        // launcher's pid into LMM_pid.txt.
        EXPECT_EQ(split_lines(write_lmm(r)).back(), kIndent + "--deepspeed \"/opt/LLaMA-Factory/deepspeed/" + file +
                                                        "\" & echo $! > " + tree().string() + "/LMM_pid.txt");
    }
    // The loop leaves the release at whatever the last case set, so it is set again before the
    // direct mapping calls.
    set_ubuntu("24.04");
    EXPECT_EQ(map__deepspeed_config_json(*settings_, placement),
              "/opt/LLaMA-Factory/deepspeed/deepspeed_stage3c_2404.json");
    EXPECT_EQ(finetune::map__deepspeed_config_json(*settings_, placement),
              "/opt/LLaMA-Factory/deepspeed/deepspeed_stage3d_2404.json");
    // The multimodal table accepts the placement only in its full form ("VRAM Only"). Bare "VRAM"
    // gives the "Invalid mode" text instead of a path.
    EXPECT_EQ(map__deepspeed_config_json(*settings_, "VRAM"), "Invalid mode");
}

TEST_F(MultimodalScriptWriterTest, ExtraArgumentsReplaceMultimodalSettingsOrFollowTheArguments) {
    LMMFinetuneConfigDTO r = lmm_request();
    r.expand_config =
        "--precision bf16 \\\n"                 // a run setting, so it replaces the fixed value
        "--dataset /d/other.json \\\n"          // one file instead of the list
        "--IMAGE_FOLDER /images \\\n"           // a setting the script does not carry
        "--is_multinode True \\\n"              // no multimodal setting: passed on
        "--warmup_ratio 0.1";
    TrainingProcess process(r, context());
    process.write_script();
    // --precision replaces argument 22 (--fp16 becomes --bf16), and --dataset replaces argument 6
    // with the stem of its single file.
    std::vector<std::string> expected = split_lines(image_script());
    expected[kMultimodalHeaderLines + 6 - 1] = kIndent + "--dataset \"other\" \\";
    expected[kMultimodalHeaderLines + 22 - 1] = kIndent + "--bf16 \\";
    // Arguments with no matching setting are inserted at index 18 + 29, just before --template
    // (argument 30). Each gets a line continuation, and they keep their given order.
    expected.insert(expected.begin() + kMultimodalHeaderLines + 29,
                    {kIndent + "--is_multinode True \\", kIndent + "--warmup_ratio 0.1 \\"});
    EXPECT_EQ(read_text(tree() / "run_training.sh"), join_lines(expected));
    // --IMAGE_FOLDER does not reach the script, but it does override the run setting.
    EXPECT_EQ(process.run_settings().IMAGE_FOLDER, "/images");
}

// Resuming keeps the checkpoint's random states and points the launch line at LMM_pid.txt.
TEST_F(MultimodalScriptWriterTest, ResumeKeepsTheRandomStates) {
    // The first write creates the run directory that the checkpoint folder is made inside.
    ASSERT_EQ(write_lmm(lmm_request()), image_script());
    const fs::path checkpoint = run_dir() / "output" / "checkpoint-500";
    dir_.write(fs::relative(checkpoint / "rng_state.pth", dir_.path()), "x");
    dir_.write(fs::relative(checkpoint / "rng_state_1.pth", dir_.path()), "x");
    // Seeds LMM_pid.txt again, because the first write emptied it.
    dir_.write("tree/LMM_pid.txt", "5151\n");

    LMMFinetuneConfigDTO r = lmm_request();
    r.is_resume = true;
    r.resume_from_checkpoint = checkpoint.string();
    r.deepspeed_config = "VRAM + DRAM (optimizers)";
    // A run time one hour later gives the resumed run a context different from the first run.
    const std::string script = write_lmm(r, context("NVIDIA", kRunTime + 1h));

    std::string expected = image_script();
    // The resume argument goes directly before --do_train. The new placement only swaps the stage
    // 1 file for stage 2.
    replace_all(expected, kIndent + "--do_train \\\n",
                kIndent + "--resume_from_checkpoint " + checkpoint.string() + " \\\n--do_train \\\n");
    replace_all(expected, "deepspeed_stage1.json", "deepspeed_stage2.json");
    EXPECT_EQ(script, expected);
    EXPECT_TRUE(script.ends_with("> " + tree().string() + "/LMM_pid.txt"));
    EXPECT_TRUE(fs::exists(checkpoint / "rng_state.pth"));
    EXPECT_TRUE(fs::exists(checkpoint / "rng_state_1.pth"));
    EXPECT_EQ(read_text(tree() / "LMM_pid.txt"), "");
    EXPECT_EQ(read_text(tree() / "pid.txt"), "4242\n");
    // The first run's copy keeps the first script; the resumed write does not overwrite it.
    EXPECT_EQ(read_text(run_dir() / "run_training.sh"), image_script());
}

TEST_F(MultimodalScriptWriterTest, RefusedValuesWriteNothing) {
    // Each value carries a blank, quote, line break, leading "--", shell operator or command
    // substitution, or leaves a dataset file with an empty name. Each must be refused.
    const std::vector<std::pair<std::string, std::function<void(LMMFinetuneConfigDTO&)>>> cases = {
        {"dataset name with a blank", [](auto& r) { r.dataset = {"/d/my data.json"}; }},
        {"dataset name with a quote", [](auto& r) { r.dataset = {"/d/a\".json"}; }},
        {"dataset file without a name", [](auto& r) { r.dataset = {"/d/mllm_demo.json", "/d/.json"}; }},
        {"dataset name taken as an option", [](auto& r) { r.dataset = {"/d/--help.json"}; }},
        {"model path leaving its quotes", [](auto& r) { r.model_path = "/m/x\" --evil \""; }},
        {"command in the experiment name", [](auto& r) { r.experiment_name = "$(reboot)"; }},
        {"line break in the output folder", [](auto& r) { r.output_dir = "/out\nrm -rf /"; }},
        {"shell operator in the devices", [](auto& r) { r.visible_devices = "0;reboot"; }},
        {"extra argument with a command", [](auto& r) { r.expand_config = "--warmup_ratio $(id)"; }},
        {"dataset given through the extra arguments", [](auto& r) { r.expand_config = "--dataset /d/a;b.json"; }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        LMMFinetuneConfigDTO r = lmm_request();
        spoil(r);
        EXPECT_THROW(write_lmm(r), finetune::ScriptValueError);
        // The refusal happens before any write: the earlier script, the seeded pid file and the
        // missing run directory are all left as they were.
        EXPECT_EQ(read_text(tree() / "run_training.sh"), kEarlierScript);
        EXPECT_EQ(read_text(tree() / "LMM_pid.txt"), "5151\n");
        EXPECT_FALSE(fs::exists(run_dir()));
    }
}

}  // namespace
}  // namespace rigd::multimodal
