#pragma once
// Which of the llama.cpp checkout's converter scripts turns a model of a given format into GGUF, with which
// arguments, how it is started inside the conda environment, and how its output is judged. Pure, apart from
// one look at the disk (whether a model folder holds an "output" folder).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/child_process.hpp"
#include "common/machine_paths.hpp"
#include "conversion/model_format.hpp"

namespace rigd::conversion {

// One conversion as the request and the format rule made it.
struct ConversionJob {
    RecognisedFormat input;
    std::filesystem::path input_folder;
    std::filesystem::path result_folder;
    std::string model_name;      // the input folder's last part, blanks made "_"
    std::string requested_type;  // as requested; the result folder carries this one
    std::optional<std::string> base_model_path;
};

struct ConverterCall {
    std::filesystem::path script;  // inside the llama.cpp checkout
    std::vector<std::string> arguments;
};

// Why a job has no converter call; the text follows "Conversion failed: ".
struct NoConverter {
    std::string cause;
};

// The output type the converter is given: the LoRA converter knows "f32", "f16", "bf16", "q8_0" and "auto" (any
// other request becomes "q8_0"), the legacy one "f32" and "f16" (else "f16"); the others take the request.
std::string converter_output_type(std::string_view format, const std::string& requested);

std::variant<ConverterCall, NoConverter> converter_call(const ConversionJob& job);

// bash runs the conda prologue, then execs the environment's python on the script with the arguments as its
// own positional parameters, so no outside value is ever read as shell text. Output is joined into one stream.
ProcessOptions converter_process(const std::filesystem::path& llama_cpp_dir, const MachinePaths& machine,
                                 const std::string& conda_env, const ConverterCall& call);

// The cause of a failed conversion, or nothing: a converter that ends with another status than 0, or whose
// output mentions an error or a traceback anywhere (they print errors they recover from with status 0), failed,
// and its whole output says why.
std::optional<std::string> conversion_failure(int status, const std::string& output);

}  // namespace rigd::conversion
