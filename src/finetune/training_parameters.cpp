/*
 * Reads a fine-tuning launch script back into form fields. The text between the first and second
 * "deepspeed" is split at backslashes into option lines, and each line of exactly two words
 * becomes a name and its text. The precision and the experiment name are then added, and every
 * text is cleaned for display. map_training_parameter_with_option then converts texts the way
 * Python's int() and float() would, reporting failures as HTTP 500. get_resume_training_parameters
 * finds a checkpoint's script two folders up and runs both steps.
 */
#include "finetune/training_parameters.hpp"

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/text_file.hpp"
#include "http/http_error.hpp"

namespace rigd::finetune {
namespace fs = std::filesystem;

namespace {

// Whitespace as Python's str.split() and str.strip() see it in ASCII.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// Empty and all-blank text give no words; "  a  b " gives {"a", "b"}.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && is_space(text[pos])) ++pos;
        if (pos == text.size()) return words;
        const std::size_t start = pos;
        while (pos < text.size() && !is_space(text[pos])) ++pos;
        words.push_back(text.substr(start, pos - start));
    }
}

// Scans left to right without overlap: replacing "--" with "" turns "---x" into "-x".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t found; (found = text.find(from, pos)) != std::string_view::npos; pos = found + from.size()) {
        out.append(text.substr(pos, found - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

// Python's os.path.dirname.
std::string dirname(std::string_view path) {
    // "/a/b" gives "/a", "a//b" gives "a", and "/b" gives "/" because a head made only of slashes
    // is kept. A path without '/' gives "" since npos + 1 wraps to 0.
    std::string_view head = path.substr(0, path.rfind('/') + 1);
    if (head.find_first_not_of('/') != std::string_view::npos) {
        while (!head.empty() && head.back() == '/') head.remove_suffix(1);
    }
    return std::string(head);
}

// ---- Text to typed values, as Python's int() and float() read it ----

// Digits where single underscores may separate two digits; appends the digits to `out`.
bool digit_part(std::string_view& text, std::string& out) {
    // An underscore is skipped only when a digit follows, so "1_000" gives "1000". "1__0" and "1_"
    // stop at the underscore, and the leftover text makes the callers fail.
    if (text.empty() || !is_digit(text.front())) return false;
    while (!text.empty()) {
        if (is_digit(text.front())) {
            out += text.front();
            text.remove_prefix(1);
        } else if (text.front() == '_' && text.size() > 1 && is_digit(text[1])) {
            text.remove_prefix(1);
        } else {
            break;
        }
    }
    return true;
}

// A '+' is dropped and a '-' kept, so strtoll and strtod see at most one leading minus.
void take_sign(std::string_view& text, std::string& out) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') out += '-';
        text.remove_prefix(1);
    }
}

// Whitespace around the text is allowed and inside it is not. "+ 5" fails because a blank follows
// the sign. A value beyond long long gives ERANGE and is refused.
std::optional<long long> python_int(std::string_view text) {
    text = trim(text);
    std::string clean;
    take_sign(text, clean);
    if (!digit_part(text, clean) || !text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(clean.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return value;
}

// Finite values only: the answer is JSON, which has no place for inf and nan.
std::optional<double> python_float(std::string_view text) {
    // "5.", ".5" and "1_0.5" pass (the last as 10.5), while "." fails since neither side has
    // digits.
    text = trim(text);
    std::string clean;
    take_sign(text, clean);
    const bool whole = digit_part(text, clean);
    bool fraction = false;
    if (!text.empty() && text.front() == '.') {
        clean += '.';
        text.remove_prefix(1);
        fraction = digit_part(text, clean);
    }
    if (!whole && !fraction) return std::nullopt;
    // 'E' is written as 'e', and the exponent needs digits after its optional sign.
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        clean += 'e';
        text.remove_prefix(1);
        take_sign(text, clean);
        if (!digit_part(text, clean)) return std::nullopt;
    }
    if (!text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(clean.c_str(), &end);
    // strtod overflows "1e400" to infinity, which isfinite refuses.
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

[[noreturn]] void conversion_failure(std::string_view name, std::string_view text, std::string_view type) {
    const std::string detail = "Cannot read " + std::string(name) + " '" + std::string(text) +
                               "' of the training script as " + std::string(type);
    throw http::HttpError(500, boost::json::string(detail));
}

// Holds a reference to the parameters object, so it lives only inside
// map_training_parameter_with_option.
class Parameters {
public:
    explicit Parameters(const boost::json::object& parameters) : parameters_(parameters) {}

    std::optional<std::string> text(std::string_view name) const {
        const auto* value = parameters_.if_contains(name);
        if (value == nullptr) return std::nullopt;
        // A member that is not a string is reported by its JSON form, such as 5 or true.
        if (!value->is_string()) conversion_failure(name, boost::json::serialize(*value), "text");
        return std::string(value->get_string());
    }
    long long integer(std::string_view name) const {
        const auto value = text(name);
        // A missing integer reads as 0, while a missing number stays empty so the caller chooses
        // its default.
        if (!value) return 0;
        const auto number = python_int(*value);
        if (!number) conversion_failure(name, *value, "an integer");
        return *number;
    }
    std::optional<double> number(std::string_view name) const {
        const auto value = text(name);
        if (!value) return std::nullopt;
        const auto number = python_float(*value);
        if (!number) conversion_failure(name, *value, "a number");
        return number;
    }

private:
    const boost::json::object& parameters_;
};

}  // namespace

boost::json::object read_training_parameters(const fs::path& script) {
    const auto text = read_text_file(script);
    if (!text) return {};
    constexpr std::string_view kLauncher = "deepspeed";
    const std::size_t first = text->find(kLauncher);
    if (first == std::string::npos) return {};
    // The slice ends at the next "deepspeed", so the launcher's own `--deepspeed` option and what
    // follows are left out; with none, it runs to the end of the text.
    const std::size_t start = first + kLauncher.size();
    const std::size_t second = text->find(kLauncher, start);
    const std::string_view options =
        std::string_view(*text).substr(start, second == std::string::npos ? std::string::npos : second - start);

    boost::json::object parameters;
    std::size_t pos = 0;
    // `<=` lets the piece after the last backslash be read too; with no backslash the whole slice
    // is one piece. `pos = cut + 1` then passes the size and ends the loop.
    while (pos <= options.size()) {
        const std::size_t cut = std::min(options.find('\\', pos), options.size());
        // Removes every "--", including inside values: "--learning_rate 5e-5" gives
        // {"learning_rate", "5e-5"}, and a text "a--b" becomes "ab".
        const std::string part = replace_all(options.substr(pos, cut - pos), "--", "");
        const auto words = split_words(part);
        // Tensor and pipeline sizes belong to another launcher's command line, not to the form.
        if (words.size() == 2 && words[0] != "tensor-model-parallel-size" &&
            words[0] != "pipeline-model-parallel-size") {
            parameters[words[0]] = words[1];
        }
        pos = cut + 1;
    }

    // Searches the whole script, and this list's order decides the result: a script naming both
    // bf16 and fp16 gets fp16.
    for (const char* precision : {"fp16", "bf16", "fp32", "tf32"}) {
        if (text->find(precision) != std::string::npos) {
            parameters["precision"] = precision;
            break;
        }
    }

    constexpr std::string_view kName = "EXPERIMENT_NAME=";
    const std::size_t name = text->find(kName);
    // Without the name line the result is empty even when options were found.
    if (name == std::string::npos) return {};
    std::string_view line = std::string_view(*text).substr(name + kName.size());
    line = line.substr(0, line.find('\n'));
    // Blanks, then double quotes, then single quotes are stripped from both ends: `"exp1"` gives
    // exp1.
    parameters["experiment_name"] = trim_char(trim_char(trim(line), '"'), '\'');

    // get_string holds because every member above was set from text.
    for (auto& member : parameters) {
        member.value() = ui_standardization(std::string(member.value().get_string()));
    }
    return parameters;
}

boost::json::object get_training_parameters(const Settings& settings) {
    return read_training_parameters(fs::path(settings.load_finetune_path("default_utility_path").value()) /
                                    "run_training.sh");
}

ResumeTrainingParametersDTO map_training_parameter_with_option(const boost::json::object& parameters) {
    const Parameters p(parameters);
    ResumeTrainingParametersDTO record;
    record.experiment_name = p.text("experiment_name").value_or("");
    // When absent, learning_rate keeps the integer 0 it was built with.
    if (const auto learning_rate = p.number("learning_rate")) record.learning_rate = *learning_rate;
    record.num_train_epochs = p.integer("num_train_epochs");
    record.per_device_train_batch_size = p.integer("per_device_train_batch_size");
    record.lr_scheduler_type = p.text("lr_scheduler_type");
    record.save_strategy = p.text("save_strategy");
    record.save_steps = p.integer("save_steps");
    record.precision = p.text("precision");
    record.finetuning_type = p.text("finetuning_type");
    record.lora_targets = p.text("lora_target");
    record.flash_attn = !p.text("flash_attn").value_or("").empty();
    record.max_length = p.integer("max_length");
    record.lora_r = p.integer("lora_r");
    record.lora_alpha = p.number("lora_alpha").value_or(0.0);
    record.lora_dropout = p.number("lora_dropout").value_or(0.0);
    record.quantization_bit = p.text("quantization_bit").value_or("None");
    return record;
}

ResumeTrainingParametersDTO get_resume_training_parameters(const std::string& checkpoint_path) {
    // Only the lowercase "%2f" is turned back into '/'.
    std::string checkpoint = replace_all(checkpoint_path, "%2f", "/");
    // A trailing slash names the same folder; it must not shift the run directory one level down.
    while (checkpoint.size() > 1 && checkpoint.back() == '/') checkpoint.pop_back();
    // "/runs/r1/output/checkpoint-100" gives "/runs/r1/output" and then "/runs/r1".
    const std::string run_directory = dirname(dirname(checkpoint));
    // dirname can give "" (a relative checkpoint) or "/" ("/output/checkpoint-1"), and neither may
    // gain an extra '/'.
    const std::string script = run_directory.empty()         ? std::string("run_training.sh")
                               : run_directory.back() == '/' ? run_directory + "run_training.sh"
                                                             : run_directory + "/run_training.sh";
    // A missing script reads as {}, so every field keeps its default.
    return map_training_parameter_with_option(read_training_parameters(script));
}

std::string ui_standardization(std::string text) {
    // Order matters: the file names and "--deepspeed" contain later patterns. "--deepspeed"
    // becomes "offloading" only because it is replaced before "--" and "deepspeed" would strip it
    // to "".
    static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
        {"deepspeed/deepspeed1.json", "VRAM Only"},
        {"deepspeed/deepspeed2.json", "VRAM + System Memory"},
        {"deepspeed/deepspeed3a.json", "VRAM + System Memory + SSD"},
        {"--deepspeed", "offloading"},
        {"--", ""},
        {"deepspeed", ""},
        {"DeepSpeed", ""},
        {"Deepspeed", ""},
        {"LLaMA-Factory", ""},
    };
    // Each replacement works on the previous one's result.
    for (const auto& [from, to] : kReplacements) text = replace_all(text, from, to);
    return text;
}

}  // namespace rigd::finetune
