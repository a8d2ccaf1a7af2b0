// The training log readers (src/finetune/log_readers.*), over files in a scratch development tree.
//
// Input: the first byte chooses the case by its value modulo 3 (seeds use the digits):
//   0  reading a file from its end: the second byte is the block size (0 for the service's own), the rest is
//      the file;
//   1  the readers of a run: a first line "<batch> <max_length> <GPU count>" for the training registry, then
//      trainer_log.jsonl, then, after a NUL byte, training.log (no training.log without one);
//   2  the utility folder's run_training.sh, the rest as it is, beside a fixed trainer log.
//
// Properties: lines read from the end are the whole file's lines reversed, for every block size, and the last
// line is the whole file's last non-blank line; the readers fail with std::runtime_error only.

#include "finetune/log_readers.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/registries.hpp"
#include "common/settings.hpp"
#include "fuzz_support.hpp"
#include "../support/whole_file_lines.hpp"

namespace {

using rigd::fuzz::check;
namespace ft = rigd::finetune;

const rigd::fuzz::ScratchDir& scratch() {
    static const rigd::fuzz::ScratchDir dir;
    return dir;
}

const rigd::Settings& settings() {
    static const rigd::Settings settings(false, scratch().path() / "tree", scratch().path() / "home",
                                         rigd::MachinePaths{}, "local");
    return settings;
}

using rigd::test_reference::lines_of_whole;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

void tail(std::size_t block_size, std::string_view text) {
    const auto file = scratch().write("tail.log", text);
    std::vector<std::string> seen;
    const bool read = ft::visit_lines_backwards(
        file,
        [&seen](std::string_view line) {
            seen.emplace_back(line);
            return false;
        },
        block_size);
    check(read, "a file that exists is read");
    std::vector<std::string> expected = lines_of_whole(text);
    std::reverse(expected.begin(), expected.end());
    check(seen == expected, "lines from the end are the whole file's lines reversed");

    const std::string_view all = trimmed(text);
    const std::size_t cut = all.find_last_of("\r\n");
    const std::string_view last = trimmed(cut == std::string_view::npos ? all : all.substr(cut + 1));
    check(ft::read_last_line(file, block_size) == std::string(last), "the last line is the last non-blank line");
}

long long number_or(std::string_view word, long long fallback) {
    long long value = fallback;
    std::from_chars(word.data(), word.data() + word.size(), value);
    return value;
}

void run_readers() {
    ft::get_loss(settings());
    try {
        ft::get_percentage_and_time(settings());
    } catch (const std::runtime_error&) {
        // no trainer log line to read, or one that is not a progress record
    }
    ft::read_experiment_name_and_dataset(settings(), ft::LogKind::LLM);
    ft::read_experiment_name_and_dataset(settings(), ft::LogKind::LMM);
}

void readers(std::string_view rest) {
    std::string_view factors = rigd::fuzz::take_until(rest, '\n');
    const long long batch = number_or(rigd::fuzz::take_until(factors, ' '), 2);
    const long long max_length = number_or(rigd::fuzz::take_until(factors, ' '), 2048);
    const long long gpus = number_or(factors, 2);
    rigd::TrainingStateManager::set_batch_and_length(batch, max_length);
    rigd::TrainingStateManager::set_num_training_gpu(gpus);

    const std::string output_dir = (scratch().path() / "run").string();
    scratch().write("tree/run_training.sh", "EXPERIMENT_NAME=\"fuzz\"\n--dataset \"sets/a\" \\\n--output_dir \"" +
                                                output_dir + "\" \\\n--stage sft\n");
    const std::size_t nul = rest.find('\0');
    scratch().write("run/trainer_log.jsonl", rest.substr(0, nul));
    if (nul != std::string_view::npos) scratch().write("tree/src/lib/log/training.log", rest.substr(nul + 1));
    run_readers();
}

void script_text(std::string_view text) {
    scratch().write("run/trainer_log.jsonl", R"({"current_steps": 3, "loss": 1.5, "percentage": 3.0, )"
                                             R"("remaining_time": "0:01:00"})");
    scratch().write("tree/run_training.sh", text);
    run_readers();
}

// Each input starts from the same files and registry, so that it alone decides what the readers see.
void reset() {
    std::filesystem::remove_all(scratch().path() / "tree");
    std::filesystem::remove_all(scratch().path() / "run");
    rigd::TrainingStateManager::set_batch_and_length(2, 2048);
    rigd::TrainingStateManager::set_num_training_gpu(2);
    rigd::TrainingStateManager::set_tokens_per_sec(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    reset();
    const std::string_view rest = rigd::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (size < 2) return 0;
            tail(data[1] == 0 ? ft::kTailBlockSize : data[1], rest.substr(1));
            break;
        case 1:
            readers(rest);
            break;
        default:
            script_text(rest);
            break;
    }
    return 0;
}
