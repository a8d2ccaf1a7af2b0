#pragma once
// Readers of what a fine-tuning run leaves on disk while it trains: the framework's trainer_log.jsonl, the run's
// training.log and the utility folder's run_training.sh. Free functions that read the files anew at each call
// (the logs only from their end backwards, as far as needed) and keep nothing; the one shared value they write is
// the tokens-per-second estimate of the run writing training.log: in TrainingStateManager, or in
// LMMTrainingStateManager while only a multimodal run goes. Safe to call from any thread while the files grow.

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.hpp"

namespace rigd::finetune {

// ---- Reading a log from its end ----

inline constexpr std::size_t kTailBlockSize = 64 * 1024;

// Hands the lines of `file` to `visit`, the last line first, until `visit` answers true, reading blocks of
// `block_size` bytes from the end. Lines end at "\n", "\r\n" or "\r", as a text-mode read sees them, so a
// progress bar's carriage-return refreshes are lines of their own; a line break at the very end starts no empty
// line, and an empty file has no line. Lines come whole (line breaks removed) even where a block edge cuts a
// character. Answers false when the file cannot be opened or read.
bool visit_lines_backwards(const std::filesystem::path& file, const std::function<bool(std::string_view)>& visit,
                           std::size_t block_size = kTailBlockSize);

// The last line that holds anything but whitespace, trimmed: the last line of the whole text once trimmed.
// "" for an empty or blank file; absent when the file cannot be read.
std::optional<std::string> read_last_line(const std::filesystem::path& file, std::size_t block_size = kTailBlockSize);

// ---- The trainer log ----

// Whose script the utility folder holds: only the dataset lookup differs.
enum class LogKind { LLM, LMM };

// What the readers see while there is no trainer log, as one JSON line.
inline constexpr std::string_view kEmptyProgressRecord =
    R"({"current_steps": 0, "total_steps": 0, "loss": 0, "eval_loss": null, "predict_loss": null, "reward": null, )"
    R"("learning_rate": 0.0, "epoch": 0.0, "percentage": 0.00, "elapsed_time": "0:00:00", "remaining_time": "-"})";

struct LossLog {
    std::string last_line;  // the trainer log's last line, or kEmptyProgressRecord
    LogKind kind = LogKind::LLM;
};

// The last line of trainer_log.jsonl in the output folder named by the utility folder's run_training.sh
// (its --output_dir). Without a trainer log: the empty progress record, of kind LMM while a multimodal run is
// marked running; without a script or an --output_dir in it: the empty progress record of kind LLM. Throws
// std::runtime_error when a trainer log exists but cannot be read.
LossLog read_loss_log(const Settings& settings);

// The framework's output folder that a written run_training.sh names (after its first "--output_dir ", double
// quotes removed).
std::optional<std::string> script_output_dir(std::string_view script);

// ---- Readers for the dashboard ----

struct LossRecord {
    long long current_steps = 0;
    double loss = 0;
};
BOOST_DESCRIBE_STRUCT(LossRecord, (), (current_steps, loss))

// Step and loss of the trainer log's last line (a NaN loss reads as 0.0; no log gives 0 and 0), and, from the
// last line of training.log that gives a rate, the tokens per second stored in the registry of the run (left as
// it was when no line gives one): LMMTrainingStateManager while only a multimodal run goes, else
// TrainingStateManager. Rules, tested in this order on each line:
//   a. <number>it/s: batch x max_length x GPU count x number;
//   b. <number>s/it: batch x max_length x GPU count / number;
//   c. 'tokens_per_gpu/sec': <number>: number x GPU count;
// with <number> made of digits and dots, and batch, max_length and GPU count from that registry. A number
// that is not a decimal, or a zero time per step, gives no rate. Any failure is written to the diagnostics and
// gives absent.
std::optional<LossRecord> get_loss(const Settings& settings);

struct ProgressRecord {
    std::string experiment_name;
    std::string dataset;
    boost::json::value percentage;      // as the trainer log holds it
    boost::json::value remaining_time;  // text such as 0:12:34, "-" without a log
    double tokens = 0;                  // the run's registry's tokens per second
};
BOOST_DESCRIBE_STRUCT(ProgressRecord, (), (experiment_name, dataset, percentage, remaining_time, tokens))

// Progress of the trainer log's last line with the script's experiment name and dataset (its last path
// component, quotes removed). A failure is written to the diagnostics and thrown (std::runtime_error).
ProgressRecord get_percentage_and_time(const Settings& settings);

struct ExperimentNameAndDataset {
    std::string experiment_name;
    std::string dataset;
};

// The experiment name and the dataset option's text as the utility folder's run_training.sh writes them (a
// language-model script without --dataset may name its data with --data-path, reduced to the last path
// component). Both are "" when the script cannot be read or lacks either.
ExperimentNameAndDataset read_experiment_name_and_dataset(const Settings& settings, LogKind kind);

}  // namespace rigd::finetune
