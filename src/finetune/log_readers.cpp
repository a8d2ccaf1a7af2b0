/*
 * Reads the tails of a run's logs to report step, loss, progress and a tokens-per-second rate.
 * read_loss_log finds the trainer log through the --output_dir of run_training.sh and takes its
 * last non-blank line via visit_lines_backwards, which walks the file in blocks from its end.
 * parse_log_object then parses that line, first wrapping bare NaN and Infinity words so the JSON
 * parser accepts them. get_loss also scans training.log backwards for the last line carrying a
 * rate and stores it in one of the two training registries, which get_percentage_and_time reads
 * back.
 */
#include "finetune/log_readers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/diagnostics.hpp"
#include "common/registries.hpp"
#include "common/text_file.hpp"
#include "json/json_parse.hpp"

namespace rigd::finetune {
namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The text after the first `marker` up to the first `end` behind it (or to the end of the text).
std::optional<std::string> text_after(std::string_view text, std::string_view marker, std::string_view end) {
    // Only the first marker counts; when no end follows it, the rest of the text is returned, so a
    // value on the script's last line still comes back.
    const std::size_t start = text.find(marker);
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(start + marker.size());
    return std::string(rest.substr(0, rest.find(end)));
}

std::string without_char(std::string_view text, char removed) {
    std::string out;
    for (char c : text) {
        if (c != removed) out += c;
    }
    return out;
}

// The end of an option's value in the script: a blank, a backslash and a line break.
constexpr std::string_view kContinuation = " \\\n";

fs::path utility_script(const Settings& settings) {
    return fs::path(settings.load_finetune_path("default_utility_path").value()) / "run_training.sh";
}

// ---- Trainer-log lines ----

// The framework writes non-finite numbers as the bare words NaN, Infinity and -Infinity, which JSON lacks. They
// are read through strings no JSON text yields unescaped, turned back into numbers after parsing.
constexpr std::string_view kNonFinite[] = {"-Infinity", "Infinity", "NaN"};
const std::string kMarker = std::string(1, '\0') + "non-finite:";

std::string mark_non_finite(std::string_view line) {
    std::string out;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            out += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') in_string = true;
        bool replaced = false;
        for (std::string_view word : kNonFinite) {
            if (line.substr(i).starts_with(word)) {
                out += "\"\\u0000non-finite:" + std::string(word) + "\"";
                // Skips the rest of the word; the loop's own increment steps past its last byte.
                i += word.size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += c;
    }
    return out;
}

std::optional<double> non_finite_value(const boost::json::string& text) {
    const std::string_view view(text.data(), text.size());
    if (!view.starts_with(kMarker)) return std::nullopt;
    const std::string_view word = view.substr(kMarker.size());
    if (word == "NaN") return std::nan("");
    if (word == "Infinity") return HUGE_VAL;
    if (word == "-Infinity") return -HUGE_VAL;
    return std::nullopt;
}

void restore_non_finite(boost::json::value& value) {
    if (value.is_string()) {
        if (const auto number = non_finite_value(value.get_string())) value = *number;
    } else if (value.is_array()) {
        for (auto& item : value.get_array()) restore_non_finite(item);
    } else if (value.is_object()) {
        for (auto& member : value.get_object()) {
            // A bare word where a key belongs is not JSON.
            if (non_finite_value(boost::json::string(member.key()))) throw std::runtime_error("invalid JSON key");
            restore_non_finite(member.value());
        }
    }
}

boost::json::object parse_log_object(std::string_view line) {
    boost::system::error_code ec;
    // Markers are turned back into doubles before the object check, so a line holding a bare NaN
    // still yields a number.
    boost::json::value value = json::parse(mark_non_finite(line), ec);
    if (ec) throw std::runtime_error("the last trainer log line is not JSON: " + ec.message());
    restore_non_finite(value);
    if (!value.is_object()) throw std::runtime_error("the last trainer log line is not a JSON object");
    return std::move(value.get_object());
}

const boost::json::value& member(const boost::json::object& line, std::string_view name) {
    const auto* found = line.if_contains(name);
    if (found == nullptr) throw std::runtime_error("the last trainer log line has no " + std::string(name));
    return *found;
}

long long steps_of(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    // An unsigned value is accepted only up to INT64_MAX, and a double only when it is whole and
    // below 9.2e18 in magnitude (just under 2^63), keeping the conversion in range; e.g. 120.0
    // gives 120, while 120.5 throws.
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<long long>(value.get_uint64());
    }
    if (value.is_double() && std::nearbyint(value.get_double()) == value.get_double() &&
        std::fabs(value.get_double()) < 9.2e18) {
        return static_cast<long long>(value.get_double());
    }
    throw std::runtime_error("current_steps is not an integer");
}

double loss_of(const boost::json::value& value) {
    if (!value.is_number()) throw std::runtime_error("loss is not a number");
    const double loss = value.to_number<double>();
    // Only NaN is mapped to 0.0; an infinite loss passes through unchanged.
    return std::isnan(loss) ? 0.0 : loss;
}

// ---- Rates in training.log ----

bool is_rate_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

std::optional<double> decimal(std::string_view text) {
    double value = 0;
    // The fixed format rejects exponents and the end check rejects partial parses, so a
    // digits-and-dots run such as 1.2.3, which number_before can return, gives no value.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The digits and dots right before the first `unit` that has any, as a regular-expression search finds them.
std::optional<std::string_view> number_before(std::string_view line, std::string_view unit) {
    // A later occurrence is tried when one has no digits or dots right before it; the text found
    // is not validated here, so 1.2.3it/s returns 1.2.3 and decimal rejects it.
    for (std::size_t pos = line.find(unit); pos != std::string_view::npos; pos = line.find(unit, pos + 1)) {
        std::size_t start = pos;
        while (start > 0 && is_rate_char(line[start - 1])) --start;
        if (start < pos) return line.substr(start, pos - start);
    }
    return std::nullopt;
}

std::optional<std::string_view> number_after(std::string_view line, std::string_view label) {
    for (std::size_t pos = line.find(label); pos != std::string_view::npos; pos = line.find(label, pos + 1)) {
        const std::size_t start = pos + label.size();
        std::size_t end = start;
        while (end < line.size() && is_rate_char(line[end])) ++end;
        if (end > start) return line.substr(start, end - start);
    }
    return std::nullopt;
}

struct RateFactors {
    long long batch;
    long long max_length;
    long long gpus;
};

// Tokens of one step as Python's exact integers give them: the product converted once. The factors come from
// the start request unchecked, so a product past 64 bits is taken in floating point rather than overflowing.
double tokens_per_step(const RateFactors& f) {
    // The builtin stores the product and reports overflow; e.g. batch 4, max_length 2048 and 2
    // GPUs give exactly 16384.
    long long product = 0;
    if (!__builtin_mul_overflow(f.batch, f.max_length, &product) &&
        !__builtin_mul_overflow(product, f.gpus, &product)) {
        return static_cast<double>(product);
    }
    return static_cast<double>(f.batch) * static_cast<double>(f.max_length) * static_cast<double>(f.gpus);
}

std::optional<double> tokens_per_sec_of(std::string_view line, const RateFactors& f) {
    // Rules are tried in order, and a rule whose number fails to parse falls through to the next;
    // with 16384 tokens per step, 2.5it/s gives 40960 and 4.0s/it gives 4096.
    const double per_step = tokens_per_step(f);
    if (const auto text = number_before(line, "it/s")) {
        if (const auto steps_per_sec = decimal(*text)) return per_step * *steps_per_sec;
    }
    if (const auto text = number_before(line, "s/it")) {
        const auto sec_per_step = decimal(*text);
        if (sec_per_step && *sec_per_step != 0) return per_step / *sec_per_step;
    }
    if (const auto text = number_after(line, "'tokens_per_gpu/sec': ")) {
        if (const auto per_gpu = decimal(*text)) return *per_gpu * static_cast<double>(f.gpus);
    }
    return std::nullopt;
}

// The rate belongs to the run that writes training.log: the multimodal one only while no LLM run goes, so the
// dashboard, which shows the multimodal registry's rate in that case, does not show 0 for the whole run.
bool multimodal_run_only() {
    return LMMTrainingStateManager::get_training_running() && !TrainingStateManager::get_training_running();
}

double current_tokens_per_sec() {
    return multimodal_run_only() ? LMMTrainingStateManager::get_tokens_per_sec()
                                 : TrainingStateManager::get_tokens_per_sec();
}

void update_tokens_per_sec(const Settings& settings) {
    const fs::path log = fs::path(settings.load_finetune_path("default_log_dir").value()) / "training.log";
    if (!fs::exists(log)) return;
    const bool multimodal = multimodal_run_only();
    // The registry is chosen once, so the factors and the registry written to always come from the
    // same run.
    const auto [batch, max_length] = multimodal ? LMMTrainingStateManager::get_batch_and_length()
                                                : TrainingStateManager::get_batch_and_length();
    const RateFactors factors{batch, max_length,
                              multimodal ? LMMTrainingStateManager::get_num_training_gpu()
                                         : TrainingStateManager::get_num_training_gpu()};
    std::optional<double> tokens;
    // The scan stops at the first line, counting from the end, that yields a rate; older rates
    // earlier in the file are never reached.
    const bool read = visit_lines_backwards(log, [&](std::string_view line) {
        tokens = tokens_per_sec_of(line, factors);
        return tokens.has_value();
    });
    // A log that exists but cannot be opened or read throws, which get_loss turns into absent
    // after printing the error.
    if (!read) throw std::runtime_error("cannot read " + log.string());
    if (tokens && multimodal) LMMTrainingStateManager::set_tokens_per_sec(*tokens);
    if (tokens && !multimodal) TrainingStateManager::set_tokens_per_sec(*tokens);
}

}  // namespace

bool visit_lines_backwards(const fs::path& file, const std::function<bool(std::string_view)>& visit,
                           std::size_t block_size) {
    // Binary mode keeps "\r" bytes untranslated, so this loop decides the line breaks itself.
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    if (block_size == 0) block_size = kTailBlockSize;

    // The line being collected, its pieces from the last to the first.
    std::vector<std::string> pieces;
    // Pieces are gathered last-first because blocks are read from the end; joining them in reverse
    // rebuilds a line that spans blocks, even one cut inside a multibyte character.
    const auto take_line = [&pieces] {
        std::string line;
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) line += *piece;
        pieces.clear();
        return line;
    };
    bool after_last_break = true;  // no line break met yet: a break here ends the file, not a line
    bool lf_before = false;        // the byte after this one is a "\n" that a "\r" here would pair with

    std::string block(block_size, '\0');
    std::streamoff end = size;
    while (end > 0) {
        const std::streamoff start = end > static_cast<std::streamoff>(block_size)
                                         ? end - static_cast<std::streamoff>(block_size)
                                         : 0;
        const auto length = static_cast<std::size_t>(end - start);
        in.seekg(start);
        in.read(block.data(), static_cast<std::streamsize>(length));
        if (static_cast<std::size_t>(in.gcount()) != length) return false;

        std::size_t line_end = length;  // the current line's bytes in this block end here
        // Trace for "a\r\nb\n": the final "\n" closes an empty line that is skipped as the file's
        // end, the next "\n" hands on "b", the "\r" before it is absorbed because lf_before is
        // set, and "a" is handed on after the loop.
        for (std::size_t i = length; i-- > 0;) {
            const char c = block[i];
            if (c != '\n' && c != '\r') {
                lf_before = false;
                continue;
            }
            if (c == '\r' && lf_before) {  // the "\r" of "\r\n": one break
                lf_before = false;
                line_end = i;
                continue;
            }
            pieces.emplace_back(block.data() + i + 1, line_end - i - 1);
            std::string line = take_line();
            // Only the very first break met may end an empty line silently; later empty lines,
            // such as a blank line between two others, do reach visit.
            if (!(after_last_break && line.empty()) && visit(line)) return true;
            after_last_break = false;
            // lf_before outlives the block, so a "\r\n" split across a block edge still counts as
            // one break.
            lf_before = c == '\n';
            line_end = i;
        }
        // The bytes before this block's first break belong to a line that continues into the
        // earlier block.
        pieces.emplace_back(block.data(), line_end);
        end = start;
    }
    // The file's first line has no break before it, so it is handed on here; visit's answer no
    // longer changes the result.
    if (size > 0) visit(take_line());
    return true;
}

std::optional<std::string> read_last_line(const fs::path& file, std::size_t block_size) {
    std::string last;
    const bool read = visit_lines_backwards(
        file,
        [&last](std::string_view line) {
            // Each line is trimmed before the test, so blank lines are passed over; when every
            // line is blank, last holds the trimmed first line, which is empty.
            last = trim(line);
            return !last.empty();
        },
        block_size);
    if (!read) return std::nullopt;
    return last;
}

std::optional<std::string> script_output_dir(std::string_view script) {
    const auto output_dir = text_after(script, "--output_dir ", kContinuation);
    if (!output_dir) return std::nullopt;
    return without_char(*output_dir, '"');
}

LossLog read_loss_log(const Settings& settings) {
    const LossLog empty{std::string(kEmptyProgressRecord), LogKind::LLM};
    const auto script = read_text_file(utility_script(settings));
    if (!script) return empty;
    const auto output_dir = script_output_dir(*script);
    if (!output_dir) return empty;
    const fs::path trainer_log = fs::path(*output_dir) / "trainer_log.jsonl";
    // Without a trainer log, kind LMM is reported while a multimodal run is marked running, which
    // changes how the dataset is read.
    if (!fs::exists(trainer_log)) {
        return {std::string(kEmptyProgressRecord),
                LMMTrainingStateManager::get_training_running() ? LogKind::LMM : LogKind::LLM};
    }
    auto last_line = read_last_line(trainer_log);
    if (!last_line) throw std::runtime_error("cannot read " + trainer_log.string());
    return {std::move(*last_line), LogKind::LLM};
}

std::optional<LossRecord> get_loss(const Settings& settings) {
    try {
        const boost::json::object line = parse_log_object(read_loss_log(settings).last_line);
        // update_tokens_per_sec runs only after both members parse, so an unreadable last line
        // leaves the stored rate unchanged.
        LossRecord record{steps_of(member(line, "current_steps")), loss_of(member(line, "loss"))};
        update_tokens_per_sec(settings);
        return record;
    } catch (const std::exception& error) {
        diag::print(std::string("Error in extract_steps_and_loss(): ") + error.what());
        return std::nullopt;
    }
}

ProgressRecord get_percentage_and_time(const Settings& settings) {
    try {
        const LossLog log = read_loss_log(settings);
        const boost::json::object line = parse_log_object(log.last_line);
        ExperimentNameAndDataset names = read_experiment_name_and_dataset(settings, log.kind);
        std::string dataset = without_char(names.dataset, '"');
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
        // data/alpaca.json gives alpaca.json.
        dataset.erase(0, dataset.rfind('/') + 1);
        return ProgressRecord{std::move(names.experiment_name), std::move(dataset), member(line, "percentage"),
                              member(line, "remaining_time"), current_tokens_per_sec()};
    } catch (const std::exception& error) {
        diag::print(std::string("Error in extract_latest_percentage_and_time(): ") + error.what());
        throw;
    }
}

ExperimentNameAndDataset read_experiment_name_and_dataset(const Settings& settings, LogKind kind) {
    const auto script = read_text_file(utility_script(settings));
    if (!script) return {};
    auto name = text_after(*script, "EXPERIMENT_NAME=\"", "\"");
    if (!name) return {};
    std::optional<std::string> dataset;
    // LMM scripts always read --dataset; other scripts read it when it is present and fall back to
    // --data-path otherwise.
    if (kind == LogKind::LMM || script->find("--dataset") != std::string::npos) {
        dataset = text_after(*script, "--dataset ", kContinuation);
    } else if (script->find("--data-path") != std::string::npos) {
        dataset = text_after(*script, "--data-path ", kContinuation);
        if (dataset) dataset->erase(0, dataset->rfind('/') + 1);
    }
    if (!dataset) return {};
    return {std::move(*name), std::move(*dataset)};
}

}  // namespace rigd::finetune
