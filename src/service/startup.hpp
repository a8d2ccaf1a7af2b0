#pragma once
// The steps of start-up that are not assembly: the process environment, the command line and the
// hand-off files that publish the three checkout folders to other processes.

#include <filesystem>

#include "common/machine_paths.hpp"

namespace rigd::service {

inline constexpr std::string_view kBanner = "API-Version: 2025-04-01";

// Variables every child process inherits.
void set_process_environment(const MachinePaths& machine);

// Checks the arguments one at a time and writes each one's hand-off file before checking the next, so a
// bad second argument leaves the first file written. Prints the reason and answers false on failure.
bool write_handoff_files(int argc, const char* const* argv, const MachinePaths& machine);

}  // namespace rigd::service
