/*
 * Tests the run-log readers in two parts. First, a backward line reader is checked against a
 * reference splitter of the whole text, over awkward texts and many block sizes. Second, a fixture
 * builds a scratch development tree. Its launch script points at a run directory that holds the
 * trainer log, and the tree also holds a training.log. The tests check loss, progress,
 * tokens-per-second estimates and the experiment name and dataset. The rate factors and running
 * flags are process-wide static registry state, so the fixture resets them around each test and
 * some tests restore what the fixture leaves alone.
 */
#include "finetune/log_readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/registries.hpp"
#include "common/settings.hpp"
#include "test_support.hpp"
#include "../support/whole_file_lines.hpp"

namespace rigd::finetune {
namespace {

namespace fs = std::filesystem;

// ---- Reading from the end gives what reading the whole file gives ----

using rigd::test_reference::lines_of_whole;

// Strips the six C blank characters from both ends.
std::string trimmed(std::string text) {
    const char* blanks = " \t\n\v\f\r";
    // On all-blank text find_first_not_of gives npos, and min clamps it to the size, so the whole
    // string is erased instead of throwing out_of_range.
    text.erase(0, std::min(text.find_first_not_of(blanks), text.size()));
    // On the now empty text find_last_not_of gives npos and npos + 1 wraps to 0, so erase(0) does
    // nothing. For "ab \n" it gives 1, erasing from 2.
    text.erase(text.find_last_not_of(blanks) + 1);
    return text;
}

// The last line of the whole text once trimmed, trimmed.
std::string last_line_of_whole(const std::string& text) {
    const std::string all = trimmed(text);
    // A carriage return counts as a line end too, so "a\rb" gives "b", matching how progress-bar
    // refreshes overwrite a line.
    const std::size_t cut = all.find_last_of("\r\n");
    return trimmed(cut == std::string::npos ? all : all.substr(cut + 1));
}

// One named text for the tail tests. The name goes into SCOPED_TRACE so a failure shows which text
// and block size broke.
struct TailCase {
    const char* name;
    std::string text;
};

std::vector<TailCase> tail_cases() {
    // The characters are 2+3+3+4 = 12 bytes, so small blocks end inside a character and the reader
    // must join bytes across blocks before splitting.
    const std::string wide = "é漢字😀";  // 2-, 3- and 4-byte characters
    std::string long_line;
    // Builds a line of about 143,000 bytes (9000 × 12 bytes plus 34,890 digit bytes), so one line
    // spans many blocks.
    for (int i = 0; i < 9000; ++i) long_line += wide + std::to_string(i);
    return {
        {"empty file", ""},
        {"one line break", "\n"},
        {"one line without a break", "{\"loss\": 1}"},
        {"last line without a final break", "first\nsecond\nthird"},
        {"final break", "first\nsecond\n"},
        {"blank lines at the end", "first\nsecond\n\n  \n\t\n"},
        {"windows breaks", "first\r\nsecond\r\n\r\nthird\r\n"},
        {"carriage-return refreshes", "  1%| 1/99 [00:03<05:00, 3.50s/it]\r  2%| 2/99 [00:05<04:00, 2.00s/it]\r"},
        {"mixed breaks", "\r\r\n\n\ra\n\rb\r\n"},
        {"characters across block edges", wide + "\n" + wide + wide + "\n" + wide + wide + wide},
        {"long lines", long_line + "\n" + long_line + "x\nshort\n" + long_line},
        {"long line at the end with a break", "short\n" + long_line + "\n"},
    };
}

// The visitor never asks to stop, so every line is seen. The backward order must be exactly the
// reversed whole-file split for each block size. Sizes 1, 2 and 3 are smaller than a 4-byte
// character, and 5 and 7 put block edges at shifting offsets.
TEST(LogTail, LinesFromTheEndAreTheWholeFilesLinesReversedForEveryBlockSize) {
    test_support::TempDir dir;
    for (const auto& [name, text] : tail_cases()) {
        const fs::path file = dir.write("log.txt", text);
        std::vector<std::string> expected = lines_of_whole(text);
        std::reverse(expected.begin(), expected.end());
        // The block sizes run from 1 byte up to kTailBlockSize.
        for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                  std::size_t{64}, kTailBlockSize}) {
            SCOPED_TRACE(std::string(name) + ", block of " + std::to_string(block));
            std::vector<std::string> seen;
            ASSERT_TRUE(visit_lines_backwards(
                file,
                [&seen](std::string_view line) {
                    seen.emplace_back(line);
                    return false;
                },
                block));
            EXPECT_EQ(seen, expected);
            // read_last_line skips trailing blank lines. For "first\nsecond\n\n  \n\t\n" it must
            // give "second".
            EXPECT_EQ(read_last_line(file, block), last_line_of_whole(text));
        }
    }
}

// With blocks of 2 bytes, the visitor returns true at "wanted", so only three lines are visited
// and the call still reports success. A missing file gives false and nullopt.
TEST(LogTail, StopsAtTheLineTheVisitorWantsAndFailsOnAMissingFile) {
    test_support::TempDir dir;
    const fs::path file = dir.write("log.txt", "a\nwanted\nb\nc\n");
    std::vector<std::string> seen;
    EXPECT_TRUE(visit_lines_backwards(
        file,
        [&seen](std::string_view line) {
            seen.emplace_back(line);
            return line == "wanted";
        },
        2));
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "b", "wanted"}));

    EXPECT_FALSE(visit_lines_backwards(dir.path() / "missing", [](std::string_view) { return false; }));
    EXPECT_EQ(read_last_line(dir.path() / "missing"), std::nullopt);
}

// ---- The readers over a run's files ----

constexpr const char* kScript = R"SH(#!/bin/bash
                EXPERIMENT_NAME="demo run"
                deepspeed --num_gpus 2 \
                --num_nodes 1 \
                /opt/LLaMA-Factory/src/train.py \
                --stage sft \
                --dataset_dir /home/u/data \
                --dataset "sets/alpaca_zh" \
                --output_dir "{run}/output/" \
                --deepspeed "/opt/LLaMA-Factory/deepspeed/deepspeed_stage1.json" & echo $! > /tree/pid.txt)SH";

// A development tree whose utility folder holds a script pointing at one run directory, with the registry
// fields the readers use set at the start and put back to their initial values at the end.
class LogReadersTest : public ::testing::Test {
protected:
    // The tree folder receives the script and training.log, and "home" is a separate folder. Batch
    // 2, length 2048 and 2 GPUs are the factors the rate cases below compute with. The multimodal
    // flag is cleared so readers take the LLM path unless a test sets it.
    void SetUp() override {
        settings_.emplace(false, dir_.path() / "tree", dir_.path() / "home", MachinePaths{}, "local");
        write_script(kScript);
        set_registry(2, 2048, 2, 0);
        LMMTrainingStateManager::set_training_running(false);
    }
    // Only the LLM factors and the multimodal flag are reset here. Tests that set the LLM running
    // flag or the multimodal rate undo those themselves.
    void TearDown() override {
        set_registry(4, 2048, 1, 0);
        LMMTrainingStateManager::set_training_running(false);
    }

    // Touches only the LLM registry. The multimodal registry has its own setters, used directly in
    // its test.
    static void set_registry(long long batch, long long max_length, long long gpus, double tokens) {
        TrainingStateManager::set_batch_and_length(batch, max_length);
        TrainingStateManager::set_num_training_gpu(gpus);
        TrainingStateManager::set_tokens_per_sec(tokens);
    }
    // Replaces every "{run}" (5 characters) with the absolute run directory, so the script's
    // --output_dir leads to the run folder under the scratch directory.
    void write_script(std::string text) const {
        for (std::size_t pos; (pos = text.find("{run}")) != std::string::npos;) {
            text.replace(pos, 5, (dir_.path() / "run").string());
        }
        dir_.write("tree/run_training.sh", text);
    }
    // Sits under the run's output folder that the script's --output_dir names.
    void write_trainer_log(const std::string& text) const { dir_.write("run/output/trainer_log.jsonl", text); }
    void write_training_log(const std::string& text) const { dir_.write("tree/src/lib/log/training.log", text); }
    const Settings& settings() const { return *settings_; }

    test_support::TempDir dir_;
    // Constructed in SetUp from the scratch folder's paths.
    std::optional<Settings> settings_;
};

// Two records. Readers use only the last one, whose eval_loss is null.
constexpr const char* kTrainerLog =
    R"({"current_steps": 1, "total_steps": 100, "loss": 2.5, "learning_rate": 5e-05, "epoch": 0.01, )"
    R"("percentage": 1.0, "elapsed_time": "0:00:05", "remaining_time": "0:08:15"})"
    "\n"
    R"({"current_steps": 45, "total_steps": 100, "loss": 1.2345, "eval_loss": null, "learning_rate": 4e-05, )"
    R"("epoch": 0.45, "percentage": 45.5, "elapsed_time": "0:10:00", "remaining_time": "0:12:34"})"
    "\n";

TEST_F(LogReadersTest, LossAndProgressOfTheLastTrainerLogLine) {
    write_trainer_log(kTrainerLog);
    set_registry(2, 2048, 2, 812.5);
    const auto loss = get_loss(settings());
    ASSERT_TRUE(loss.has_value());
    EXPECT_EQ(loss->current_steps, 45);
    EXPECT_DOUBLE_EQ(loss->loss, 1.2345);

    const ProgressRecord progress = get_percentage_and_time(settings());
    EXPECT_EQ(progress.experiment_name, "demo run");
    EXPECT_EQ(progress.dataset, "alpaca_zh");
    EXPECT_EQ(progress.percentage, boost::json::value(45.5));
    EXPECT_EQ(progress.remaining_time, boost::json::value("0:12:34"));
    EXPECT_EQ(progress.tokens, 812.5);
}

// The first pass keeps the script and the second deletes it first, so the order of the loop values
// matters. With no trainer log, get_loss still returns a record, of zeros, rather than nullopt.
TEST_F(LogReadersTest, WithoutATrainerLogTheReadersGiveTheEmptyRecord) {
    for (const bool script : {true, false}) {
        SCOPED_TRACE(script ? "script without a trainer log" : "no script at all");
        if (!script) fs::remove(dir_.path() / "tree/run_training.sh");
        const auto loss = get_loss(settings());
        ASSERT_TRUE(loss.has_value());
        EXPECT_EQ(loss->current_steps, 0);
        EXPECT_EQ(loss->loss, 0.0);
        const ProgressRecord progress = get_percentage_and_time(settings());
        // The zero must be stored as a double, not an integer.
        EXPECT_TRUE(progress.percentage.is_double());
        EXPECT_EQ(progress.percentage, boost::json::value(0.0));
        EXPECT_EQ(progress.remaining_time, boost::json::value("-"));
        EXPECT_EQ(progress.tokens, 0.0);
        EXPECT_EQ(progress.experiment_name, script ? "demo run" : "");
        EXPECT_EQ(progress.dataset, script ? "alpaca_zh" : "");
    }
}

// The bare NaN in the last record reads as a loss of 0.0, and a bare -Infinity as negative
// infinity. The quoted "NaN" under note is an ordinary string and must not disturb parsing.
TEST_F(LogReadersTest, NonFiniteLossesAsTheFrameworkWritesThem) {
    write_trainer_log(kTrainerLog + std::string(R"({"current_steps": 46, "loss": NaN, "percentage": 46.0, )"
                                                R"("remaining_time": "0:12:00", "note": "NaN stays text"})"));
    auto loss = get_loss(settings());
    ASSERT_TRUE(loss.has_value());
    EXPECT_EQ(loss->current_steps, 46);
    EXPECT_EQ(loss->loss, 0.0);

    // One record without a final line break replaces the whole log.
    write_trainer_log(R"({"current_steps": 47, "loss": -Infinity})");
    loss = get_loss(settings());
    ASSERT_TRUE(loss.has_value());
    EXPECT_EQ(loss->loss, -HUGE_VAL);
}

// Only the last line is parsed, so a half-written tail fails the read even though complete records
// come before it. Each bad case gives nullopt from get_loss.
TEST_F(LogReadersTest, ALastLineThatIsNotACompleteRecordFailsThatRead) {
    const std::string half_written = std::string(kTrainerLog) + R"({"current_steps": 46, "loss": 1.1, "perc)";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"half-written line", half_written},
        {"empty trainer log", ""},
        {"not an object", "[1, 2]\n"},
        {"loss that is text", R"({"current_steps": 3, "loss": "1.0", "percentage": 3.0, "remaining_time": "1"})"},
        {"no loss", R"({"current_steps": 3, "percentage": 3.0, "remaining_time": "1"})"},
        {"bare word as a key", R"({NaN: 1, "current_steps": 3, "loss": 1.0})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        write_trainer_log(text);
        // The training log holds a usable rate, so an unchanged estimate of 7 shows that a failed
        // read skips the rate update.
        write_training_log("step 3, 2.00it/s\n");
        TrainingStateManager::set_tokens_per_sec(7);
        EXPECT_EQ(get_loss(settings()), std::nullopt);
        EXPECT_EQ(TrainingStateManager::get_tokens_per_sec(), 7.0);  // a failed read leaves the estimate
    }
    write_trainer_log(half_written);
    // get_percentage_and_time throws instead of returning empty. It also throws on a complete
    // record that lacks percentage and remaining_time.
    EXPECT_THROW(get_percentage_and_time(settings()), std::runtime_error);
    write_trainer_log(R"({"current_steps": 3, "loss": 1.0})");
    EXPECT_THROW(get_percentage_and_time(settings()), std::runtime_error);
}

// With batch 2, length 2048 and 2 GPUs, the tokens per step are 8192. 3.50s/it gives 8192 / 3.5,
// 1.25it/s gives 8192 × 1.25 = 10240, and 1500.5 tokens per GPU gives 1500.5 × 2 = 3001. When both
// appear, it/s wins (8192 × 2 = 16384). The last refresh 2.00s/it gives 4096.
TEST_F(LogReadersTest, TokensPerSecondFromTheLastLineThatGivesARate) {
    write_trainer_log(kTrainerLog);
    std::string far_back = "  5%| 5/100 [00:20<05:00, 4.00s/it]\n";
    // The 5000 rate-free lines put the 4.00s/it line (8192 / 4 = 2048) far before the end, so the
    // reader must keep walking back.
    for (int i = 0; i < 5000; ++i) far_back += "[INFO] a line without any rate, number " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string training_log;
        double tokens;
    };
    const std::vector<Case> cases = {
        {"seconds per step", "  1%| 1/100 [00:03<05:00, 3.50s/it]\n", 2.0 * 2048 * 2 / 3.5},
        {"steps per second", "  1%| 1/100 [00:03<05:00, 1.25it/s]\n", 10240},
        {"tokens per GPU", "{'loss': 1.2, 'tokens_per_gpu/sec': 1500.5}\n", 3001},
        {"steps per second before tokens per GPU", "{'tokens_per_gpu/sec': 1500.5} 2.00it/s\n", 16384},
        {"latest line wins", "1.00it/s\n2.00it/s\n[INFO] saving\n", 16384},
        {"latest carriage-return refresh wins", "  1%| 1/99 [3.50s/it]\r  2%| 2/99 [2.00s/it]\r[INFO] saving\n", 4096},
        {"last line without a break", "1.00it/s\n2.00it/s", 16384},
        {"rate far before the end", far_back, 2048},
        {"texts that give no rate are passed over", "2.00it/s\n1.2.3it/s 0.00s/it\n..it/s\n", 16384},
        {"no rate anywhere keeps the estimate", "[INFO] loading\n", 7},
        {"empty log keeps the estimate", "", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from 7, so a result of 7 means the estimate was left untouched.
        set_registry(2, 2048, 2, 7);
        write_training_log(c.training_log);
        ASSERT_TRUE(get_loss(settings()).has_value());
        EXPECT_DOUBLE_EQ(TrainingStateManager::get_tokens_per_sec(), c.tokens);
    }

    // With no training.log at all, the read still succeeds and the estimate stays.
    SCOPED_TRACE("no training.log");
    fs::remove(dir_.path() / "tree/src/lib/log/training.log");
    set_registry(2, 2048, 2, 7);
    ASSERT_TRUE(get_loss(settings()).has_value());
    EXPECT_EQ(TrainingStateManager::get_tokens_per_sec(), 7.0);
}

// 8 × 1024 × 4 / 0.5 = 65536, and the progress record reports the same stored rate.
TEST_F(LogReadersTest, TokensPerSecondUseTheRegistrysBatchLengthAndGpus) {
    write_trainer_log(kTrainerLog);
    write_training_log("100%| 100/100 [05:00<00:00, 0.50s/it]\n");
    set_registry(8, 1024, 4, 0);
    ASSERT_TRUE(get_loss(settings()).has_value());
    EXPECT_EQ(TrainingStateManager::get_tokens_per_sec(), 65536.0);
    EXPECT_EQ(get_percentage_and_time(settings()).tokens, 65536.0);

    // The start request bounds neither factor: a product past 64 bits is a large rate, not an overflow.
    set_registry(204333333333333333, 212, 2, 0);
    ASSERT_TRUE(get_loss(settings()).has_value());
    // 204333333333333333 × 212 ≈ 4.3e19 already exceeds 2^63 ≈ 9.2e18, so the expected value is
    // the product taken in double.
    EXPECT_DOUBLE_EQ(TrainingStateManager::get_tokens_per_sec(), 204333333333333333.0 * 212 * 2 / 0.5);
}

// While only a multimodal run goes, training.log is its output: its own factors and its own registry.
TEST_F(LogReadersTest, TokensPerSecondOfAMultimodalRunGoToItsRegistry) {
    // When only the multimodal run goes, its factors give 2 × 512 × 1 / 0.5 = 2048 into its own
    // registry, and the LLM rate keeps its 5.
    write_trainer_log(kTrainerLog);
    write_training_log("100%| 100/100 [05:00<00:00, 0.50s/it]\n");
    set_registry(8, 1024, 4, 5);
    LMMTrainingStateManager::set_batch_and_length(2, 512);
    LMMTrainingStateManager::set_num_training_gpu(1);
    LMMTrainingStateManager::set_tokens_per_sec(0);
    LMMTrainingStateManager::set_training_running(true);
    ASSERT_TRUE(get_loss(settings()).has_value());
    EXPECT_EQ(LMMTrainingStateManager::get_tokens_per_sec(), 2048.0);
    EXPECT_EQ(TrainingStateManager::get_tokens_per_sec(), 5.0);
    EXPECT_EQ(get_percentage_and_time(settings()).tokens, 2048.0);

    // With an LLM run going as well, the rate is the LLM run's.
    TrainingStateManager::set_training_running(true);
    ASSERT_TRUE(get_loss(settings()).has_value());
    EXPECT_EQ(TrainingStateManager::get_tokens_per_sec(), 65536.0);
    // TearDown resets neither of these, so the test clears them itself.
    TrainingStateManager::set_training_running(false);
    LMMTrainingStateManager::set_tokens_per_sec(0);
}

// The name and dataset come as a pair: if either is missing, both are empty. A quoted dataset
// without a slash keeps its quotes. LLM runs fall back to the last folder of --data-path, while
// multimodal runs ignore that option.
TEST_F(LogReadersTest, ExperimentNameAndDatasetByScriptAndKind) {
    struct Case {
        const char* name;
        std::string script;
        LogKind kind;
        ExperimentNameAndDataset expected;
    };
    const std::string header = "#!/bin/bash\n    EXPERIMENT_NAME=\"my run 1\"\n    deepspeed --num_gpus 1 \\\n";
    const std::vector<Case> cases = {
        {"dataset option", header + "    --dataset_dir /d \\\n    --dataset \"alpaca\" \\\n", LogKind::LLM,
         {"my run 1", "\"alpaca\""}},
        {"multimodal dataset option", header + "    --dataset llava_v1 \\\n", LogKind::LMM, {"my run 1", "llava_v1"}},
        {"data path", header + "    --data-path /data/sets/wiki_text \\\n", LogKind::LLM, {"my run 1", "wiki_text"}},
        {"multimodal run reads no data path", header + "    --data-path /data/sets/wiki_text \\\n", LogKind::LMM,
         {"", ""}},
        {"only a datasets folder", header + "    --dataset_dir /d \\\n", LogKind::LLM, {"", ""}},
        {"neither option", header + "    --stage sft \\\n", LogKind::LLM, {"", ""}},
        {"no experiment name", "#!/bin/bash\n    --dataset \"alpaca\" \\\n", LogKind::LLM, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(c.script);
        const ExperimentNameAndDataset found = read_experiment_name_and_dataset(settings(), c.kind);
        EXPECT_EQ(found.experiment_name, c.expected.experiment_name);
        EXPECT_EQ(found.dataset, c.expected.dataset);
    }
    // Without any script, the name is empty.
    fs::remove(dir_.path() / "tree/run_training.sh");
    EXPECT_EQ(read_experiment_name_and_dataset(settings(), LogKind::LLM).experiment_name, "");
}

// Without a trainer log, the kind follows the multimodal flag. As LLM, the data path gives
// "clips". As LMM, the data path is ignored, so the pair is empty. Once a trainer log exists, the
// kind is LLM again while the flag is still set.
TEST_F(LogReadersTest, WhoseScriptItIsFollowsTheMultimodalRunWhenThereIsNoTrainerLog) {
    write_script(
        "#!/bin/bash\nEXPERIMENT_NAME=\"video\"\n--data-path /v/clips \\\n--output_dir \"{run}/output/\" \\\n");
    EXPECT_EQ(read_loss_log(settings()).kind, LogKind::LLM);
    EXPECT_EQ(get_percentage_and_time(settings()).dataset, "clips");

    LMMTrainingStateManager::set_training_running(true);
    EXPECT_EQ(read_loss_log(settings()).kind, LogKind::LMM);
    EXPECT_EQ(get_percentage_and_time(settings()).experiment_name, "");

    write_trainer_log(kTrainerLog);
    const LossLog log = read_loss_log(settings());
    EXPECT_EQ(log.kind, LogKind::LLM);
    EXPECT_EQ(log.last_line, last_line_of_whole(kTrainerLog));
}

}  // namespace
}  // namespace rigd::finetune
