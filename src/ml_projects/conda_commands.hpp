#pragma once
// Running programs inside conda environments through conda's own shell functions (conda.sh). Outside values
// (environment names, paths, arguments) reach bash as positional parameters, never as script text.
// Blocking: call from worker threads only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/machine_paths.hpp"

namespace rigd::ml_projects {

// The home of the service process itself ($HOME, else the user database), not the sudo user's.
std::filesystem::path process_home();

// The first existing conda.sh of: the machine's conda root, ~/miniconda3, ~/anaconda3, /usr/local/miniconda3,
// /usr/local/anaconda3; none: throws "Cannot find conda.sh in any known location.".
std::filesystem::path find_conda_sh(const MachinePaths& machine);

// `bash -c 'source <conda.sh> && conda activate <environment> && <command...>'` as an argument vector. With
// `replace_shell` the command takes the shell's place (exec), so a signal or a parent-death setting reaches it.
ProcessOptions conda_command(const MachinePaths& machine, const std::vector<std::string>& command,
                             const std::filesystem::path& working_dir, const std::string& environment = "base",
                             bool replace_shell = false);

struct CondaRun {
    int status = 0;
    std::string out;
    std::string err;
};
// Runs the command in the environment and waits; a program that cannot start throws.
CondaRun run_in_conda(const MachinePaths& machine, const std::vector<std::string>& command,
                      const std::filesystem::path& working_dir, const std::string& environment = "base");

// `conda env list` holds the name (as a substring); any failure counts as no.
bool check_conda_env_exists(const MachinePaths& machine, const std::string& name);

// `conda env remove --name <env> -y` in base; a failure is printed and ignored.
void remove_conda_env(const MachinePaths& machine, const std::string& name);

}  // namespace rigd::ml_projects
