/*
 * Gets the process ready before the service is assembled. set_process_environment exports three
 * variables. write_handoff_files takes the three checkout folders from the command line and writes
 * each one into its own text file under the machine's temporary root, in the order of kHandoffs.
 */
#include "service/startup.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/diagnostics.hpp"

namespace rigd::service {
namespace fs = std::filesystem;

void set_process_environment(const MachinePaths& machine) {
    // One Python include folder serves both the C and the C++ compilers, and the third argument 1
    // makes setenv replace any inherited value.
    const std::string include = machine.python_include_dir.string();
    ::setenv("PYTORCH_NO_CUDA_MEMORY_CACHING", "1", 1);
    ::setenv("C_INCLUDE_PATH", include.c_str(), 1);
    ::setenv("CPLUS_INCLUDE_PATH", include.c_str(), 1);
}

bool write_handoff_files(int argc, const char* const* argv, const MachinePaths& machine) {
    struct Handoff {
        const char* folder;
        const char* file;
    };
    constexpr Handoff kHandoffs[] = {
        {"_LLaMA_temp", "llama_factory_path.txt"},
        {"_Video_LLaVA_temp", "video_llava_path.txt"},
        {"_Megatron_temp", "megatron_path.txt"},
    };
    // index runs from 1 to 3 because argv[0] is the program, and argument index goes to
    // kHandoffs[index - 1].
    for (int index = 1; index <= 3; ++index) {
        // This is tested on the first pass, before any argument is read, so a wrong count writes
        // nothing; argc must be exactly 4, the program and three folders.
        if (argc != 4) {
            diag::print("Error: the number of input path is not correct. len(sys.argv): " + std::to_string(argc));
            return false;
        }
        const std::string argument = argv[index];
        std::error_code ec;
        if (!fs::is_directory(argument, ec)) {
            diag::print("The provided path '" + argument + "' is not a valid directory.");
            return false;
        }
        const fs::path folder = machine.tmp_root / kHandoffs[index - 1].folder;
        fs::create_directories(folder, ec);
        const fs::path file = folder / kHandoffs[index - 1].file;
        // trunc replaces an earlier run's file; the path is written as it stands, with no line
        // break after it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << argument;
        out.close();
        // Checked after close, so a failure to open, write or flush lands here; the error from
        // create_directories is not read, and a folder that could not be made shows up as this
        // failure.
        if (!out) {
            diag::print("Cannot write '" + file.string() + "'.");
            return false;
        }
    }
    return true;
}

}  // namespace rigd::service
