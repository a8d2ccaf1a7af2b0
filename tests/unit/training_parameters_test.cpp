/*
 * Tests for reading training parameters back from the generated run script.
 * read_training_parameters turns launcher options into a JSON object of texts in script order,
 * then appends precision and experiment_name; get_training_parameters finds the script through
 * Settings. ui_standardization cleans texts for display, and get_resume_training_parameters with
 * map_training_parameter_with_option turns texts into a typed resume record, answering HTTP 500
 * for a number that does not convert. Results are compared as dumped text, so key order and number
 * formatting are checked as well.
 */
#include "finetune/training_parameters.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/http_error.hpp"
#include "http/records.hpp"
#include "json/json_text.hpp"
#include "test_support.hpp"

namespace rigd::finetune {
namespace {

namespace fs = std::filesystem;

// A single-node LoRA script as the script writer makes it: fp16, flash attention off, one extra argument.
constexpr const char* kLoraScript = R"SH(#!/bin/bash
                EXPERIMENT_NAME="demo run"
                eval "$(/opt/miniconda3/bin/conda shell.bash hook)"
                cd /home/u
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
                /opt/LLaMA-Factory/src/train.py \
                --stage sft \
                --model_name_or_path "/home/u/model/Llama-2-7b-chat-hf" \
                --do_train \
                 \
                --dataset_dir /home/u/data \
                --dataset "oaast_sft" \
                --max_length 2048 \
                --finetuning_type lora \
                 \
                 \
                --output_dir "/home/u/output/2025-04-11-09-00-00/output/" \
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
                --warmup_ratio 0.1 \
                --template default \
                --deepspeed "/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json" & echo $! > /tree/pid.txt)SH";

// Options without a value (--do_train, --fp16, --plot_loss), the blank continuation lines and
// --deepspeed are absent. Quoted values keep their quotes, and the fp16 flag becomes "precision".
constexpr const char* kLoraParameters =
    R"({"num_gpus":"2","num_nodes":"1","stage":"sft","model_name_or_path":"\"/home/u/model/Llama-2-7b-chat-hf\"",)"
    R"("dataset_dir":"/home/u/data","dataset":"\"oaast_sft\"","max_length":"2048","finetuning_type":"lora",)"
    R"("output_dir":"\"/home/u/output/2025-04-11-09-00-00/output/\"","per_device_train_batch_size":"4",)"
    R"("gradient_accumulation_steps":"1","lr_scheduler_type":"cosine","logging_steps":"1",)"
    R"("save_strategy":"steps","save_steps":"500","learning_rate":"5e-5","num_train_epochs":"3",)"
    R"("lora_target":"q_proj,v_proj","lora_r":"8","lora_alpha":"16","lora_dropout":"0.05",)"
    R"("preprocessing_num_workers":"96","warmup_ratio":"0.1","template":"default","precision":"fp16",)"
    R"("experiment_name":"demo run"})";

// Comparing dumped text makes key order part of every expectation.
std::string text_of(const boost::json::value& value) { return json::dump(value); }

class TrainingParametersTest : public ::testing::Test {
protected:
    fs::path write(const std::string& relative, const std::string& text) const { return dir_.write(relative, text); }
    test_support::TempDir dir_;
};

TEST_F(TrainingParametersTest, ParametersOfAScriptInScriptOrder) {
    EXPECT_EQ(text_of(read_training_parameters(write("run_training.sh", kLoraScript))), kLoraParameters);

    // A development-layout Settings based at dir_ is expected to find the same script written
    // there.
    const Settings settings(false, dir_.path(), dir_.path() / "home", MachinePaths{}, "local");
    EXPECT_EQ(text_of(get_training_parameters(settings)), kLoraParameters);
}

// The launcher's own options before train.py (master address, port, hostfile) are included. The
// NCCL line is not an option, and --bf16 becomes the precision.
TEST_F(TrainingParametersTest, MultinodeScriptAddsTheLauncherOptions) {
    const std::string script = R"SH(#!/bin/bash
                    EXPERIMENT_NAME="nodes"
                     NCCL_SOCKET_IFNAME=enp1s0,enp2s0
                    deepspeed --num_gpus 2 \
                    --num_nodes 2 \
                    --master_addr 192.168.1.10 \
                    --master_port 8891 \
                    --hostfile /home/u/hostfile.txt \
                    /opt/LLaMA-Factory/src/train.py \
                --stage sft \
                --bf16 \
                --template default \
                --deepspeed "/opt/LLaMA-Factory/deepspeed/deepspeed_stage2.json" & echo $! > /tree/pid.txt)SH";
    EXPECT_EQ(text_of(read_training_parameters(write("run_training.sh", script))),
              R"({"num_gpus":"2","num_nodes":"2","master_addr":"192.168.1.10","master_port":"8891",)"
              R"("hostfile":"/home/u/hostfile.txt","stage":"sft","template":"default","precision":"bf16",)"
              R"("experiment_name":"nodes"})");
}

TEST_F(TrainingParametersTest, ReadingRules) {
    struct Case {
        const char* name;
        std::string script;
        const char* parameters;
    };
    // Each case writes one script and checks the object read from it. Without a file, a launcher
    // line or an experiment name the answer is {}. A repeated option takes the later value but
    // keeps its first position, so a:3 comes before b. The precision case finds fp16 even though
    // it appears only as a value and --bf16 is present. The last case shows values passed through
    // the same cleaning as ui_standardization.
    const std::vector<Case> cases = {
        {"no file", "", "{}"},
        {"no launcher", "EXPERIMENT_NAME=x\n--stage sft \\\n", "{}"},
        {"no experiment name", "deepspeed --num_gpus 1 \\\n--stage sft \\\n", "{}"},
        {"name with a blank inside double quotes", "EXPERIMENT_NAME=\"my  first run\"  \ndeepspeed --a 1 \\\n",
         R"({"a":"1","experiment_name":"my  first run"})"},
        {"name in single quotes", "EXPERIMENT_NAME='quoted'\ndeepspeed --a 1 \\\n",
         R"({"a":"1","experiment_name":"quoted"})"},
        {"a later option wins in its first place",
         "EXPERIMENT_NAME=x\ndeepspeed --a 1 \\\n--b 2 \\\n--a 3 \\\n", R"({"a":"3","b":"2","experiment_name":"x"})"},
        {"flags, texts with blanks and parallel sizes left out",
         "EXPERIMENT_NAME=x\ndeepspeed --flag \\\n--model \"/a b/m\" \\\n--tensor-model-parallel-size 2 \\\n"
         "--pipeline-model-parallel-size 1 \\\n--c 4 \\\n",
         R"({"c":"4","experiment_name":"x"})"},
        {"one launcher word reads to the end", "EXPERIMENT_NAME=x\ndeepspeed --a 1 \\\n--b 2",
         R"({"a":"1","b":"2","experiment_name":"x"})"},
        {"precision by the order of the kinds, not of the text",
         "EXPERIMENT_NAME=x\ndeepspeed --bf16 \\\n--note fp16 \\\n--deepspeed z",
         R"({"note":"fp16","precision":"fp16","experiment_name":"x"})"},
        {"values shown cleaned", "EXPERIMENT_NAME=Deepspeed--test\ndeepspeed --path /opt/LLaMA-Factory/m--x \\\n",
         R"({"path":"/opt//mx","experiment_name":"test"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = dir_.path() / "run_training.sh";
        // Clears the previous case's script; remove returns false rather than throwing when
        // nothing is there.
        fs::remove(script);
        if (std::string(c.name) != "no file") write("run_training.sh", c.script);
        EXPECT_EQ(text_of(read_training_parameters(script)), c.parameters);
    }
}

// Known config file names map to descriptive labels; other texts have certain words removed, e.g.
// the stage1 path becomes "/opt////_stage1.json".
TEST(UiStandardization, CleansParameterTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--deepspeed deepspeed/deepspeed1.json", "offloading VRAM Only"},
        {"deepspeed/deepspeed2.json", "VRAM + System Memory"},
        {"deepspeed/deepspeed3a.json", "VRAM + System Memory + SSD"},
        {"/opt/LLaMA-Factory/DeepSpeed/Deepspeed/deepspeed_stage1.json", "/opt////_stage1.json"},
        {"q_proj,v_proj", "q_proj,v_proj"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(ui_standardization(text), shown) << text;
}

// The script sits two levels above checkpoint-500, in the run folder. The expected record has
// typed numbers, lora_target renamed to lora_targets, flash_attn false and quantization_bit
// "None".
TEST_F(TrainingParametersTest, ResumeParametersOfTheRunThatOwnsTheCheckpoint) {
    write("runs/R/run_training.sh", kLoraScript);
    fs::create_directories(dir_.path() / "runs/R/output/checkpoint-500");
    constexpr const char* kExpected =
        R"({"experiment_name":"demo run","learning_rate":5e-05,"num_train_epochs":3,"per_device_train_batch_size":4,)"
        R"("lr_scheduler_type":"cosine","save_strategy":"steps","save_steps":500,"precision":"fp16",)"
        R"("finetuning_type":"lora","lora_targets":"q_proj,v_proj","flash_attn":false,"max_length":2048,)"
        R"("lora_r":8,"lora_alpha":16.0,"lora_dropout":0.05,"quantization_bit":"None"})";
    const std::string plain = (dir_.path() / "runs/R/output/checkpoint-500").string();
    std::string encoded = plain;
    // Replaces every '/' with %2f, checking that a percent-encoded path gives the same record.
    for (std::size_t pos; (pos = encoded.find('/')) != std::string::npos;) encoded.replace(pos, 1, "%2f");
    for (const std::string& path : {plain, encoded, plain + "/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(text_of(http::to_json(get_resume_training_parameters(path))), kExpected);
    }

    SCOPED_TRACE("a run without a script");
    // A run folder without a script gives zeros, nulls and empty texts instead of an error.
    const std::string gone = (dir_.path() / "gone/output/checkpoint-1").string();
    EXPECT_EQ(text_of(http::to_json(get_resume_training_parameters(gone))),
              R"({"experiment_name":"","learning_rate":0,"num_train_epochs":0,"per_device_train_batch_size":0,)"
              R"("lr_scheduler_type":null,"save_strategy":null,"save_steps":0,"precision":null,)"
              R"("finetuning_type":null,"lora_targets":null,"flash_attn":false,"max_length":0,"lora_r":0,)"
              R"("lora_alpha":0.0,"lora_dropout":0.0,"quantization_bit":"None"})");
}

// Number texts are accepted the way Python reads them: a leading dot, a plus sign, underscores
// between digits, and "5." as 5.0. flash_attn "True" is true and empty text is false.
TEST(ResumeParameterMapping, ConvertsTextsAsPythonReadsNumbers) {
    const boost::json::object parameters{
        {"learning_rate", ".5e-4"}, {"num_train_epochs", "+3"}, {"per_device_train_batch_size", "1_024"},
        {"save_steps", "-1"},       {"lora_alpha", "32"},       {"lora_dropout", "5."},
        {"flash_attn", "True"},     {"quantization_bit", "4"},  {"max_length", "0_0"},
    };
    const ResumeTrainingParametersDTO record = map_training_parameter_with_option(parameters);
    EXPECT_EQ(record.learning_rate, boost::json::value(0.5e-4));
    EXPECT_EQ(record.num_train_epochs, 3);
    EXPECT_EQ(record.per_device_train_batch_size, 1024);
    EXPECT_EQ(record.save_steps, -1);
    EXPECT_EQ(record.lora_alpha, 32.0);
    EXPECT_EQ(record.lora_dropout, 5.0);
    EXPECT_TRUE(record.flash_attn);
    EXPECT_EQ(record.quantization_bit, "4");
    EXPECT_EQ(record.max_length, 0);
    EXPECT_FALSE(map_training_parameter_with_option({{"flash_attn", ""}}).flash_attn);
}

// Rejected texts: a fraction or exponent for an integer, misplaced underscores, an out-of-range
// integer, non-numbers, nan, inf, an overflowing 1e999, a lone dot and hex. Each answers status
// 500 with a detail that names the parameter.
TEST(ResumeParameterMapping, ATextThatDoesNotConvertAnswers500NamingIt) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"num_train_epochs", "2.5"},  {"max_length", "1e3"},       {"lora_r", "_8"},
        {"save_steps", "1__0"},       {"per_device_train_batch_size", "99999999999999999999"},
        {"learning_rate", "fast"},    {"learning_rate", "nan"},    {"lora_alpha", "inf"},
        {"lora_dropout", "1e999"},    {"lora_dropout", "."},       {"learning_rate", "0x10"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(std::string(name) + " = " + text);
        try {
            map_training_parameter_with_option({{name, text}});
            // Records the failure but keeps going, so every case is tried.
            ADD_FAILURE() << "converted";
        } catch (const http::HttpError& error) {
            EXPECT_EQ(error.status, 500);
            EXPECT_NE(std::string(error.detail.as_string()).find(name), std::string::npos) << error.detail;
        }
    }
}

}  // namespace
}  // namespace rigd::finetune
