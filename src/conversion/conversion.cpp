/*
 * Converts a model folder to another format by running a llama.cpp converter as a child process.
 * prepare runs on the worker pool: it checks the request, looks up the conda environment for the
 * GPU maker and resolves paths against the home folder. It then creates <output>/<model>_<type>,
 * recognises the input format, chooses the converter and builds the process options. convert_model
 * then starts the child on the coroutine's executor, collects its output and judges the exit
 * status. On any failure it removes the result folder, but only if prepare had created it.
 */
#include "conversion/conversion.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "common/child_process.hpp"
#include "common/conda.hpp"
#include "common/diagnostics.hpp"
#include "common/home_relative.hpp"
#include "common/worker_pool.hpp"
#include "conversion/converter.hpp"
#include "conversion/model_format.hpp"
#include "telemetry/vendor.hpp"

namespace rigd::conversion {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Everything the run needs, or why there is nothing to run. `result_folder` is set once it was made, so a
// failure removes only what this conversion made or shares.
struct Prepared {
    // When set, nothing is run and the text becomes the outcome's message.
    std::optional<std::string> failure;
    // Set only after create_directories succeeded.
    std::optional<fs::path> result_folder;
    std::string format;
    ProcessOptions process;
};

// Used for refusals before anything is created, so result_folder stays empty and nothing is
// removed.
Prepared refused(std::string cause) {
    Prepared prepared;
    prepared.failure = std::move(cause);
    return prepared;
}

Prepared prepare(const Settings& settings, const ModelConversionDTO& request) {
    Prepared prepared;
    if (!request.input_model_path) return refused("input_model_path is missing");
    if (!request.output_folder_path) return refused("output_folder_path is missing");
    const std::string& type = *request.quantization_type;
    // The type is part of the result folder's name, which a failure removes: it must not lead elsewhere.
    if (type.find('/') != std::string::npos || type.find('\0') != std::string::npos) {
        return refused("quantization_type '" + type + "' is no plain name");
    }
    try {
        const std::string gpu_maker = telemetry::VendorInfo(settings.machine()).gpu_nvidia_or_amd();
        const std::string conda_env = settings.load_config().require("training", validation_conda_env_key(gpu_maker));
        const fs::path llama_cpp_dir =
            home_relative(settings.load_finetune_path("default_llama_cpp_dir_path").value(), settings.home());
        const std::string input_folder = home_relative(*request.input_model_path, settings.home());
        const std::string output_folder = home_relative(*request.output_folder_path, settings.home());

        ConversionJob job;
        job.input_folder = input_folder;
        // For input "/home/u/models/My Model" and type "q4_0", the name is "My_Model" and the
        // result folder is <output>/My_Model_q4_0.
        job.model_name = conversion_model_name(input_folder);
        job.requested_type = type;
        job.base_model_path = request.base_model_path;
        job.result_folder = fs::path(output_folder) / (job.model_name + "_" + type);
        // The folder is created before the format and converter checks, so a refusal from here on
        // leaves a folder that convert_model removes.
        fs::create_directories(job.result_folder);
        prepared.result_folder = job.result_folder;

        const auto recognised = recognise_model_format(job.input_folder, job.model_name);
        // An unrecognised folder gets kUnknownFormat, and converter_call then decides whether that
        // can be converted.
        job.input = recognised.value_or(RecognisedFormat{std::string(kUnknownFormat), {}});
        prepared.format = job.input.format;
        auto call = converter_call(job);
        if (auto* refusal = std::get_if<NoConverter>(&call)) {
            prepared.failure = refusal->cause;
            return prepared;
        }
        std::error_code ec;
        // The checkout is checked only once a converter has been chosen, so a format refusal is
        // reported first.
        if (!fs::is_directory(llama_cpp_dir, ec)) {
            prepared.failure = "there is no llama.cpp checkout at " + llama_cpp_dir.string();
            return prepared;
        }
        prepared.process =
            converter_process(llama_cpp_dir, settings.machine(), conda_env, std::get<ConverterCall>(call));
    } catch (const std::exception& error) {
        prepared.failure = error.what();
    }
    return prepared;
}

// Only a folder goes: a file that happens to carry the result folder's name stays.
void remove_result_folder(const fs::path& folder) {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink to a folder or a plain file under that
    // name is left alone; a status error also returns early.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder, ec);
    // A removal error is only printed; the outcome still reports the conversion's own failure.
    if (ec) diag::print("Error removing the result folder " + folder.string() + ": " + ec.message());
}

}  // namespace

std::string conversion_model_name(const std::string& input_folder) {
    // rfind gives npos when there is no '/', and npos + 1 wraps to 0, so the whole string is
    // taken: "a/b c" gives "b_c".
    std::string name = input_folder.substr(input_folder.rfind('/') + 1);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

asio::awaitable<ConversionOutcome> convert_model(const Settings& settings, asio::thread_pool& workers,
                                                 const ModelConversionDTO& request) {
    // prepare reads files and creates folders, so it runs on the pool; the captured references
    // stay valid because the coroutine waits here.
    Prepared prepared = co_await run_blocking(workers, [&settings, &request] { return prepare(settings, request); });

    std::optional<std::string> failure = prepared.failure;
    if (!failure) {
        diag::print("Converting " + prepared.format + " model: " + prepared.process.argv.at(4));
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // Started on the coroutine's own executor, so the reads below resume there.
        auto [child, ec] = ChildProcess::start(executor, prepared.process);
        if (ec) {
            failure = "the converter did not start: " + ec.message();
        } else {
            std::string output;
            for (;;) {
                // Lines are appended until the output ends, and only then is the exit status
                // awaited, so conversion_failure sees the complete output.
                std::optional<std::string> line = co_await child->read_stdout_line();
                if (!line) break;
                output += *line;
            }
            const int status = co_await child->wait();
            // An empty result means success.
            failure = conversion_failure(status, output);
        }
    }

    if (!failure) {
        co_return ConversionOutcome{
            true, "Successfully convert " + prepared.format + " model format to " + *request.convert_format + "."};
    }
    diag::print("Conversion failed: " + *failure);
    if (prepared.result_folder) {
        const fs::path folder = *prepared.result_folder;
        // Removal also runs on the pool; the local copy of the path outlives the await.
        co_await run_blocking(workers, [&folder] { remove_result_folder(folder); });
    }
    co_return ConversionOutcome{false, *failure};
}

}  // namespace rigd::conversion
