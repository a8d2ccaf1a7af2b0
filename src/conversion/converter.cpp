/*
 * Turns a recognised model format into one run of a llama.cpp converter script: which script,
 * which arguments, and which output type it is given. The caller builds a ConversionJob, asks
 * converter_call for a ConverterCall (or a NoConverter cause), wraps that call with
 * converter_process to start it through bash inside the conda environment, and after the run hands
 * the status and the joined output to conversion_failure. The format texts come from
 * model_format.hpp, so the same rule that recognised a folder decides its converter.
 */
#include "conversion/converter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/conda.hpp"

namespace rigd::conversion {
namespace fs = std::filesystem;

namespace {

// Both lists are matched exactly and case-sensitively, so "F16" is in neither and falls back like
// any other unknown type.
constexpr std::array<std::string_view, 5> kLoraTypes = {"f32", "f16", "bf16", "q8_0", "auto"};
constexpr std::array<std::string_view, 2> kLegacyTypes = {"f32", "f16"};

// Only "pth" and "bin" count as legacy; "pt" does not, so a "pt" model reaches no converter and
// gets the NoConverter cause at the end of converter_call.
bool is_legacy(std::string_view format) { return format == kPthFormat || format == kBinFormat; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A fine-tuning run keeps its weights in an "output" folder beside its own files.
fs::path source_folder(const fs::path& input_folder) {
    std::error_code ec;
    const fs::path output = input_folder / "output";
    // With the error_code overload, a folder that cannot be checked counts as having no "output"
    // folder, and the input folder itself is used.
    return fs::is_directory(output, ec) ? output : input_folder;
}

}  // namespace

std::string converter_output_type(std::string_view format, const std::string& requested) {
    // For example, format "lora" with "tq1_0" gives "q8_0", format "pth" with "q8_0" gives "f16",
    // and format "hf (safetensor/bin)" passes "tq2_0" on unchanged.
    if (format == kLoraFormat) return one_of(kLoraTypes, requested) ? requested : "q8_0";
    if (is_legacy(format)) return one_of(kLegacyTypes, requested) ? requested : "f16";
    return requested;
}

std::variant<ConverterCall, NoConverter> converter_call(const ConversionJob& job) {
    const std::string& format = job.input.format;
    // The folder goes to the converters as a positional argument: one that looks like an option would be read
    // as one.
    if (job.input_folder.string().starts_with('-')) {
        // Only a leading hyphen counts: "-model" is refused, while "./-model" passes.
        return NoConverter{"the model folder '" + job.input_folder.string() + "' would read as an option"};
    }
    const std::string type = converter_output_type(format, job.requested_type);
    // For example, model name "my_model" with type "f16" gives "my_model_f16" and the result file
    // "<result folder>/my_model_f16.gguf".
    const std::string named = job.model_name + "_" + type;
    const std::string result = job.result_folder.string();
    // The legacy and GGML converters write exactly the file they are given, so they get a file in the result
    // folder; the others name their file themselves inside it.
    const std::string result_file = (job.result_folder / (named + ".gguf")).string();

    if (format == kHfFormat) {
        // The HF and LoRA converters read from source_folder, so a fine-tuning run's "output"
        // folder wins; the legacy converter is given the input folder as it is.
        return ConverterCall{"convert_hf_to_gguf.py",
                             {source_folder(job.input_folder).string(), "--outfile", result, "--outtype", type,
                              "--model-name", named, "--verbose"}};
    }
    if (format == kLoraFormat) {
        // A base path that is present but empty counts as missing.
        if (!job.base_model_path || job.base_model_path->empty()) {
            return NoConverter{"a LoRA adapter converts with its base model: base_model_path is missing"};
        }
        return ConverterCall{"convert_lora_to_gguf.py",
                             {"--base", *job.base_model_path, "--outfile", result, "--outtype", type, "--verbose",
                              source_folder(job.input_folder).string()}};
    }
    if (is_legacy(format)) {
        return ConverterCall{fs::path("examples") / "convert_legacy_llama.py",
                             {job.input_folder.string(), "--outfile", result_file, "--outtype", type, "--model-name",
                              named, "--concurrency", "4", "--skip-unknown", "--verbose"}};
    }
    if (format == kGgmlv3Format) {
        // The GGML converter reads the single file that decided the format, not the folder;
        // epsilon and context length are fixed.
        std::vector<std::string> arguments = {
            "--input", job.input.file.string(), "--output", result_file, "--name", named, "--eps",
            "5.0e-06", "--context-length",      "2048"};
        std::string lowered = job.model_name;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Converted Hugging Face models keep their configuration and vocabulary beside the GGML file.
        if (lowered.find("hf") != std::string::npos) {
            arguments.insert(arguments.end(), {"--model-metadata-dir", job.input_folder.string()});
        }
        arguments.emplace_back("--verbose");
        return ConverterCall{"convert_llama_ggml_to_gguf.py", std::move(arguments)};
    }
    // Reached by "gguf", "pt", "llava", "Unknown" and any other text, for example "there is no
    // converter from the format pt to GGUF".
    return NoConverter{"there is no converter from the format " + format + " to GGUF"};
}

ProcessOptions converter_process(const fs::path& llama_cpp_dir, const MachinePaths& machine,
                                 const std::string& conda_env, const ConverterCall& call) {
    // set -e: a failed activation must not leave the converter to another environment's python.
    const std::string script = "set -e\n" + conda_shell_prologue(machine, conda_env) + "exec python \"$@\"\n";
    ProcessOptions options;
    // After "-c script", the next word becomes $0 ("rigd-converter"), and the script path and the
    // arguments become $1 onward, which "$@" passes to python as separate words.
    options.argv = {"bash", "-c", script, "rigd-converter", (llama_cpp_dir / call.script).string()};
    options.argv.insert(options.argv.end(), call.arguments.begin(), call.arguments.end());
    options.working_dir = llama_cpp_dir;
    // Joined output lets conversion_failure see tracebacks that are printed on standard error.
    options.output = ProcessOptions::Output::joined;
    return options;
}

std::optional<std::string> conversion_failure(int status, const std::string& output) {
    std::string lowered = output;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // The match is case-insensitive and takes any substring, so "Errors" or "TypeError" anywhere
    // in the output both count.
    const bool mentions_failure =
        lowered.find("error") != std::string::npos || lowered.find("traceback") != std::string::npos;
    if (status == 0 && !mentions_failure) return std::nullopt;
    // This line is reached only on failure: a nonzero status with no output gets a text of its
    // own, because an empty output would give no cause.
    if (output.empty()) return "the converter ended with status " + std::to_string(status) + " and printed nothing";
    return output;
}

}  // namespace rigd::conversion
