/*
 * Decides whether torch loads in the validation environment, running a real import only when the
 * library's files differ from those recorded at the last success. fingerprint lists path, size and
 * modification time of three torch files under each entry of the environment's lib folder.
 * check_tensor_library compares that text with the stamp file, imports on a mismatch, and writes
 * the stamp only after a clean import. A missing interpreter ends the check early without an
 * error.
 */
#include "runtime/tensor_library_check.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/child_process.hpp"
#include "common/conda.hpp"
#include "common/text_file.hpp"
#include "telemetry/vendor.hpp"

namespace rigd::runtime {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStampName = ".rigd-tensor-library";
constexpr auto kImportLimit = std::chrono::minutes(5);

// The library's files as they are now, one line each, under the environment's own (link-free) folder.
std::string fingerprint(const fs::path& env_dir) {
    std::ostringstream lines;
    std::error_code ec;
    // Each entry under lib is tried as a Python folder holding site-packages/torch; an iteration
    // error ends the loop with whatever was listed so far.
    for (fs::directory_iterator it(env_dir / "lib", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path torch = it->path() / "site-packages" / "torch";
        for (const fs::path& file : {torch / "__init__.py", torch / "version.py", torch / "lib" / "libtorch_cpu.so"}) {
            std::error_code file_ec;
            const auto size = fs::file_size(file, file_ec);
            // An absent file is skipped, so a file appearing or disappearing also changes the
            // text.
            if (file_ec) continue;
            const auto changed = fs::last_write_time(file, file_ec).time_since_epoch().count();
            lines << file.string() << " " << size << " " << changed << "\n";
        }
    }
    return lines.str();
}

}  // namespace

TensorLibraryCheck check_tensor_library(const Settings& settings) {
    const std::string maker = telemetry::VendorInfo(settings.machine()).gpu_nvidia_or_amd();
    const std::string name = settings.load_config().require("training", validation_conda_env_key(maker));
    const fs::path env_dir = settings.home() / ".conda" / "envs" / name;
    const fs::path python = env_dir / "bin" / "python";
    std::error_code ec;
    if (!fs::exists(python, ec)) return TensorLibraryCheck::no_environment;

    const fs::path real_env_dir = fs::canonical(env_dir, ec);
    const fs::path stamp = real_env_dir / kStampName;
    const std::string files = fingerprint(real_env_dir);
    // Equal text means the same files with the same sizes and times, so the seconds-long import is
    // skipped.
    if (read_text_file(stamp) == files) return TensorLibraryCheck::remembered;

    ProcessOptions options;
    options.argv = {python.string(), "-c", "import torch"};
    options.output = ProcessOptions::Output::joined;
    const auto [run, error] = run_and_capture(options, kImportLimit);
    if (error) throw TensorLibraryError("Cannot run " + python.string() + ": " + error.message());
    // A run that hits kImportLimit counts as failed whatever its status; the joined output carries
    // the interpreter's own message into the error.
    if (run.status != 0 || run.timed_out) {
        throw TensorLibraryError("The tensor library of the validation environment " + name + " cannot be loaded (" +
                                 python.string() + " -c \"import torch\"):\n" + run.out);
    }
    // The stamp is written only after a clean import, so a failed check never leaves a stamp that
    // would skip the next import.
    std::ofstream(stamp, std::ios::binary | std::ios::trunc) << files;  // an environment not ours to write: no memory
    return TensorLibraryCheck::imported;
}

}  // namespace rigd::runtime
