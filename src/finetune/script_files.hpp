#pragma once
// Writing a launch script where the run reads it: the utility folder's run_training.sh (which the run executes)
// and its pid file, and for a fresh run a copy in the run directory, so a later resume finds the script the run
// was started with. Free functions; they throw on any file failure.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace rigd::finetune {

// The local time a run directory is named after, formatted "%Y-%m-%d-%H-%M-%S".
std::string run_time_text(std::chrono::system_clock::time_point when);

// A fresh run: creates the run directory, empties the pid file and writes the script to the utility folder and
// into the run directory, both executable.
void write_fresh_script(const std::filesystem::path& utility_folder, std::string_view pid_file_name,
                        const std::filesystem::path& run_directory, const std::string& script);

// A resumed run: the script of the run that owns `checkpoint` (two levels above it) with its checkpoint option
// set and its launch line replaced by `launch_line`, written to the utility folder, executable. Everything that
// can fail without touching a file (a missing checkpoint folder or script, a script that cannot be resumed) is
// checked before the pid file is emptied; `delete_rng_states` then clears the checkpoint's random-state files.
void write_resumed_script(const std::filesystem::path& utility_folder, std::string_view pid_file_name,
                          const std::string& checkpoint, const std::string& launch_line, bool delete_rng_states);

}  // namespace rigd::finetune
