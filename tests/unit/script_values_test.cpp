/*
 * Checks that the script writer refuses any request value that could change the commands of the
 * generated bash script, and that it keeps harmless but unusual text exactly as sent. Each
 * RefusedCase edits one field of a fresh copy of the fixture's base request. The case then expects
 * write to throw a ScriptValueError that names the field, while the tree's earlier script, the pid
 * file, the output folder and both registry values stay as they were. Other tests compare the
 * accepted values line by line and run the written script under bash to capture the launcher's
 * arguments. The last test calls check_script_value directly for each ValueKind.
 */
#include "finetune/script_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/registries.hpp"
#include "finetune/script_writer.hpp"
#include "finetune_script_fixture.hpp"

namespace rigd::finetune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace script_test;

// One refused request: a trace label, an edit to apply, and text the error message must contain.
struct RefusedCase {
    std::string name;
    // Applied to a new copy of request() in every iteration, so no case's edit carries into the
    // next.
    std::function<void(FinetuneConfigDTO&)> change;
    std::string field;  // named in the message
};

// Builds a node whose port holds an interface name, with gpus default-made GPU entries; only the
// count of entries is set.
MultinodeNodeDTO node(std::string port, std::size_t gpus = 1) {
    MultinodeNodeDTO n;
    n.port = std::move(port);
    n.GPUs.resize(gpus);
    return n;
}

// Every way a request value could change what the script does is refused before anything is written.
TEST_F(ScriptWriterTest, RefusesValuesThatCouldChangeWhatTheScriptRunsAndWritesNothing) {
    // Turns a pointer to a string member and a value into an edit that assigns it, so most cases
    // fit on one line; member and value are captured by copy, so the edit outlives this call.
    const auto set = [](std::string FinetuneConfigDTO::*member, std::string value) {
        return [member, value](FinetuneConfigDTO& r) { r.*member = value; };
    };
    // Sets both the multinode flag and the node list; the comma operator runs the two assignments
    // in one statement.
    const auto multinode = [](std::vector<MultinodeNodeDTO> nodes) {
        return [nodes](FinetuneConfigDTO& r) { r.is_multinode = true, r.multinode_info = nodes; };
    };
    using R = FinetuneConfigDTO;
    // Extra-argument errors name either "value of --x" or "name of entry N", where entries count
    // from 1: in "--seed 1 \\\n--" the bare dashes are entry 2. The message check is a substring
    // match, so a case's field only has to appear somewhere in the text.
    const std::vector<RefusedCase> cases = {
        {"command substitution in the name", set(&R::experiment_name, "x$(reboot)"), "experiment_name"},
        {"backquotes in the name", set(&R::experiment_name, "x`reboot`"), "experiment_name"},
        {"a double quote ends the name's quoting", set(&R::experiment_name, "say \"hi\"; reboot"), "experiment_name"},
        {"a line break in the name", set(&R::experiment_name, "x\nreboot"), "experiment_name"},
        {"a Unicode line separator in the name", set(&R::experiment_name, "x\u2028y"), "experiment_name"},
        {"a name that is not UTF-8", set(&R::experiment_name, "x\xff"), "experiment_name"},
        {"a tab in the name", set(&R::experiment_name, "a\tb"), "experiment_name"},
        {"a quote in the model path", set(&R::model_path, "/m\" & reboot & \""), "model_path"},
        {"variables in the model path", set(&R::model_path, "/m/$HOME"), "model_path"},
        {"an option for a model path", set(&R::model_path, "--help"), "model_path"},
        {"command substitution in the dataset name", set(&R::dataset, "/d/x$(id).json"), "dataset"},
        {"an option for a dataset name", set(&R::dataset, "/d/--help.json"), "dataset"},
        // Under the scratch home, so a fault here leaves nothing outside the test's folder.
        {"backquotes in the output folder", [&](R& r) { r.output_dir = home().string() + "/o/`id`"; }, "output_dir"},
        {"a quote that ends the output folder's quoting", [&](R& r) { r.output_dir = home().string() + "/o\" \"x"; },
         "output_dir"},
        {"a second command after the devices", set(&R::visible_devices, "0,1;reboot"), "visible_devices"},
        {"blanks in the devices", set(&R::visible_devices, "0 1"), "visible_devices"},
        {"a variable for the devices", set(&R::visible_devices, "$GPUS"), "visible_devices"},
        {"an option after the learning rate", set(&R::learning_rate, "5e-5 --do_eval"), "learning_rate"},
        {"no learning rate", set(&R::learning_rate, ""), "learning_rate"},
        {"a negative learning rate", set(&R::learning_rate, "-5e-5"), "learning_rate"},
        {"a learning rate that is no number", set(&R::learning_rate, "nan"), "learning_rate"},
        {"an option after the scheduler", set(&R::lr_scheduler_type, "cosine --do_eval"), "lr_scheduler_type"},
        {"an option for a scheduler", set(&R::lr_scheduler_type, "-x"), "lr_scheduler_type"},
        {"a backslash in the precision", set(&R::precision, "fp16\\"), "precision"},
        {"brace expansion in the targets", set(&R::lora_targets, "{q_proj,--bf16}"), "lora_targets"},
        {"a pipe in the quantization", set(&R::quantization_bit, "4|x"), "quantization_bit"},
        {"a background job in the save strategy", set(&R::save_strategy, "steps&"), "save_strategy"},
        {"a redirection in the fine-tuning type", set(&R::finetuning_type, "lora>x"), "finetuning_type"},
        {"a glob for the modules", set(&R::name_module_trainable, "*"), "name_module_trainable"},
        {"a blank in the bare checkpoint folder", set(&R::resume_from_checkpoint, "/my ckpt/c"),
         "resume_from_checkpoint"},
        {"a tilde the shell would expand", set(&R::resume_from_checkpoint, "~root/c"), "resume_from_checkpoint"},
        {"a comment that drops the line's continuation", set(&R::resume_from_checkpoint, "#c"),
         "resume_from_checkpoint"},
        {"an option for a checkpoint", set(&R::resume_from_checkpoint, "-c"), "resume_from_checkpoint"},
        {"a glob in the checkpoint folder", set(&R::resume_from_checkpoint, "/c/*"), "resume_from_checkpoint"},
        {"command substitution in an extra value", set(&R::expand_config, "--warmup_steps $(id)"),
         "value of --warmup_steps"},
        {"backquotes in an extra value", set(&R::expand_config, "--x `id`"), "value of --x"},
        {"a second command in an extra value", set(&R::expand_config, "--a b;c"), "value of --a"},
        {"a variable for an extra name", set(&R::expand_config, "--$x 1"), "name of entry 1"},
        {"dashes alone", set(&R::expand_config, "--seed 1 \\\n--"), "name of entry 2"},
        {"an option where an extra value belongs", set(&R::expand_config, "--a -b"), "value of --a"},
        {"brace expansion in an extra value", set(&R::expand_config, "--lr {1,2}"), "value of --lr"},
        {"a tilde in an extra value", set(&R::expand_config, "--a ~root"), "value of --a"},
        {"a comment as an extra value", set(&R::expand_config, "--a #"), "value of --a"},
        {"a no-break space inside an extra name", set(&R::expand_config, "--a\u00a0b"), "name of entry 1"},
        {"an extra argument replacing a path with a second command", set(&R::expand_config, "--model_path /m;x"),
         "value of --model_path"},
        {"an extra argument replacing an option word with a path", set(&R::expand_config, "--precision fp16/x"),
         "precision"},
        {"an extra argument standing for the node list", set(&R::expand_config, "--multinode_info x"),
         "multinode_info"},
        {"a second command after an interface", multinode({node("enp1s0"), node("eth0;reboot")}),
         "multinode_info[1].port"},
        {"an option for an interface", multinode({node("-eth0")}), "multinode_info[0].port"},
        {"an interface name is checked on single-node runs too",
         [](R& r) { r.multinode_info = {node("eth0 x")}; }, "multinode_info[0].port"},
        {"a multi-node run without nodes", multinode({}), "multinode_info"},
    };
    // Each case starts from known registry values, so a write that changed them before throwing is
    // still caught.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrainingStateManager::set_last_output_dir("before");
        TrainingStateManager::set_num_training_gpu(7);
        FinetuneConfigDTO r = request();
        c.change(r);
        // If write returns instead of throwing, ADD_FAILURE records it and the loop goes on to the
        // checks below rather than stopping.
        try {
            write(r);
            ADD_FAILURE() << "written";
        } catch (const ScriptValueError& error) {
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
        }
        // The earlier script and the pid text "4242\n" must survive, which shows the refusal
        // happened before any file in the tree was replaced.
        EXPECT_EQ(read_text(tree() / "run_training.sh"), kEarlierScript);
        EXPECT_EQ(read_text(tree() / "pid.txt"), "4242\n");
        // No run folder may be created under home when a value is refused.
        EXPECT_FALSE(fs::exists(home() / "output"));
        EXPECT_EQ(TrainingStateManager::get_last_output_dir(), "before");
        EXPECT_EQ(TrainingStateManager::get_num_training_gpu(), 7);
    }
}

// The third context argument is this machine's address; both an address followed by a shell
// operator and an empty one must be refused for a one-node, two-GPU multinode request.
TEST_F(ScriptWriterTest, RefusesAnUnsafeAddressOfThisMachine) {
    FinetuneConfigDTO r = request();
    r.is_multinode = true;
    r.multinode_info = {node("enp1s0", 2)};
    EXPECT_THROW(write(r, context("NVIDIA", kRunTime, "10.0.0.1 && reboot")), ScriptValueError);
    EXPECT_THROW(write(r, context("NVIDIA", kRunTime, "")), ScriptValueError);
    // The pid file must still hold the earlier text after both refusals.
    EXPECT_EQ(read_text(tree() / "pid.txt"), "4242\n");
}

// What users really type passes: blanks and non-ASCII letters where the script quotes, numbers in every form.
TEST_F(ScriptWriterTest, WritesUnusualButHarmlessValuesAsSent) {
    FinetuneConfigDTO r = request();
    // The name holds #, %, braces, brackets, !, ~ and a comma; these pass because the name is
    // written inside double quotes on the EXPERIMENT_NAME line.
    r.experiment_name = "微調 run #1: 100% {v2} [ok]! ~x, -y";
    r.model_path = (home() / "模型/Llama 2 7b").string();
    r.dataset = (home() / "my data/alpaca_zh_51k.json").string();
    r.output_dir = (home() / "out put").string();
    r.learning_rate = "2E-4";
    r.lora_targets = "q_proj,k_proj,v_proj,o_proj";
    r.resume_from_checkpoint = (home() / "輸出/checkpoint-1").string();
    // Backslash-newline separates the extra entries; each entry becomes its own argument line,
    // including "-1" as a value and the joined "=" form.
    r.expand_config = "--max_steps -1 \\\n--warmup_ratio=0.1 \\\n--run_name rig@host:1%+x \\\n--report_to none";
    const std::vector<std::string> lines = split_lines(write(r));
    // Matches whole lines after kIndent, so a value that was split, re-quoted or escaped would not
    // be found.
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), kIndent + line) != lines.end();
    };
    EXPECT_TRUE(has("EXPERIMENT_NAME=\"微調 run #1: 100% {v2} [ok]! ~x, -y\""));
    EXPECT_TRUE(has("--model_name_or_path \"" + r.model_path + "\" \\"));
    // Only the file name without its folder and its last extension is written:
    // ".../alpaca_zh_51k.json" gives "alpaca_zh_51k".
    EXPECT_TRUE(has("--dataset \"alpaca_zh_51k\" \\"));
    // The output folder gains a run folder named from the fixture's run time, then "output/", and
    // keeps its blank inside the quotes.
    EXPECT_TRUE(has("--output_dir \"" + (home() / "out put/2025-04-11-09-00-00/output/").string() + "\" \\"));
    EXPECT_TRUE(has("--learning_rate 2E-4 \\"));
    EXPECT_TRUE(has("--max_steps -1 \\"));
    EXPECT_TRUE(has("--warmup_ratio=0.1 \\"));
    EXPECT_TRUE(has("--run_name rig@host:1%+x \\"));
    EXPECT_TRUE(has("--report_to none \\"));
    // The script copy goes into the run folder, one level above its output/ folder.
    EXPECT_TRUE(fs::exists(home() / "out put/2025-04-11-09-00-00/run_training.sh"));
}

// The proof that accepted values stay one piece of text each: bash runs the script, and a stand-in launcher
// records the arguments it receives.
TEST_F(ScriptWriterTest, BashHandsAcceptedValuesToTheLauncherAsSent) {
    const fs::path bin = dir_.path() / "bin";
    const fs::path received = dir_.path() / "received.txt";
    // Puts an executable deepspeed in bin that prints each argument it receives on its own line
    // into the file named by $RECEIVED.
    dir_.write("bin/deepspeed", "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"$RECEIVED\"\n");
    fs::permissions(bin / "deepspeed", fs::perms::owner_all);

    FinetuneConfigDTO r = request();
    r.experiment_name = "微調 #1 {a,b} [x] * ~ ! % ^";
    r.model_path = (home() / "模型/Llama 2 *{a,b}[x]~#!").string();
    r.dataset = (home() / "data/my set.json").string();
    r.output_dir = (home() / "out put").string();
    r.learning_rate = "2E-4";
    r.lora_targets = "q_proj,k_proj";
    r.expand_config = "--run_name rig@host:1%+x \\\n--max_steps -1 \\\n--warmup_ratio=0.1";
    write(r);

    ProcessOptions options;
    options.argv = {"bash", (tree() / "run_training.sh").string()};
    // PATH puts bin first, so the script's deepspeed call finds the script written above.
    options.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"RECEIVED", received.string()}};
    const auto [run, ec] = run_and_capture(options);
    // Only a failure to run is checked here; the arguments below show what bash passed on.
    ASSERT_FALSE(ec) << ec.message();

    // "my set" and the model path with its *, braces, brackets, ~ and # each arrive as one
    // unchanged argument, so bash did no word splitting, globbing, brace expansion or tilde
    // expansion on them.
    const std::vector<std::string> expected = {
        "--num_gpus", "2", "--num_nodes", "1", "/opt/LLaMA-Factory/src/train.py", "--stage", "sft",
        "--model_name_or_path", r.model_path, "--do_train", "--dataset_dir", (home() / "data").string(), "--dataset",
        "my set", "--max_length", "2048", "--finetuning_type", "lora", "--output_dir",
        (home() / "out put/2025-04-11-09-00-00/output/").string(), "--overwrite_cache",
        "--per_device_train_batch_size", "4", "--gradient_accumulation_steps", "1", "--lr_scheduler_type", "cosine",
        "--logging_steps", "1", "--save_strategy", "steps", "--save_steps", "500", "--learning_rate", "2E-4",
        "--num_train_epochs", "3", "--plot_loss", "--fp16", "--lora_target", "q_proj,k_proj", "--lora_r", "8",
        "--lora_alpha", "16", "--lora_dropout", "0.05", "--preprocessing_num_workers", "96", "--run_name",
        "rig@host:1%+x", "--max_steps", "-1", "--warmup_ratio=0.1", "--template", "default", "--deepspeed",
        "/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json", ""};
    EXPECT_EQ(split_lines(read_text(received)), expected);
    // The launcher's id went where the run's stop looks for it.
    const std::string pid = read_text(tree() / "pid.txt");
    // The script's "echo $!" must have replaced "4242" with the launcher's process id, so the file
    // holds only digits and newlines.
    EXPECT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789\n") == std::string::npos) << pid;
}

// Every kind except decimal accepts the empty string when no Emptiness is given; label also allows
// leading dashes and shell punctuation.
TEST(ScriptValues, EachKindAcceptsItsOwnValues) {
    const std::vector<std::pair<ValueKind, std::vector<std::string>>> accepted = {
        {ValueKind::label, {"", "a b", "微調", "-x", "#1 {a} [b] * ? ~ ! % ^ , = +"}},
        {ValueKind::quoted, {"", "/a b/微調", "a-b", "~/x"}},
        {ValueKind::word, {"", "/a/b", "x=1", "a,b:c@d%e+f", "-1", "-0.5e-3", "數據"}},
        {ValueKind::identifier, {"", "q_proj,v_proj", "None", "enp1s0", "br-1a2b", "self_attention"}},
        {ValueKind::devices, {"", "0,1", "-1", "GPU-1a2b"}},
        {ValueKind::decimal, {"5e-5", "0.0001", "2E-4", ".5", "1.", "3", "1e+5"}},
    };
    for (const auto& [kind, values] : accepted) {
        for (const auto& value : values) {
            SCOPED_TRACE(value);
            EXPECT_NO_THROW(check_script_value("field", value, kind));
        }
    }
    // An empty value is refused only when Emptiness::refused is passed.
    EXPECT_THROW(check_script_value("field", "", ValueKind::word, Emptiness::refused), ScriptValueError);
    // A decimal needs a digit before or after the point, and digits after any exponent: ".5" and
    // "1." pass, while "." and "1e" fail; hex, digit separators and "inf" are refused.
    for (const char* value : {"e5", ".", "1e", "1.2.3", "0x10", "1_000", "inf"}) {
        SCOPED_TRACE(value);
        EXPECT_THROW(check_script_value("field", value, ValueKind::decimal), ScriptValueError);
    }
}

}  // namespace
}  // namespace rigd::finetune
