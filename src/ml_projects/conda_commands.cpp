/*
 * Builds and runs shell commands that first source conda.sh and activate an environment. Every
 * call goes through conda_command, which finds conda.sh with find_conda_sh and passes the
 * environment and the command as positional parameters. run_in_conda runs that command and
 * captures status and output. The environment checks and removals build on run_in_conda and turn
 * every failure into a printed message.
 */
#include "ml_projects/conda_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/diagnostics.hpp"

namespace rigd::ml_projects {
namespace fs = std::filesystem;

fs::path process_home() {
    // An empty HOME counts as unset, so the user database is tried next. When both fail, "/" is
    // returned.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
}

fs::path find_conda_sh(const MachinePaths& machine) {
    const fs::path home = process_home();
    const fs::path candidates[] = {
        machine.conda_root / "etc/profile.d/conda.sh",
        home / "miniconda3/etc/profile.d/conda.sh",
        home / "anaconda3/etc/profile.d/conda.sh",
        "/usr/local/miniconda3/etc/profile.d/conda.sh",
        "/usr/local/anaconda3/etc/profile.d/conda.sh",
    };
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        // The error_code overload makes a path that cannot be examined count as absent rather than
        // throwing, so the search moves on to the next candidate.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    throw std::runtime_error("Cannot find conda.sh in any known location.");
}

ProcessOptions conda_command(const MachinePaths& machine, const std::vector<std::string>& command,
                             const fs::path& working_dir, const std::string& environment, bool replace_shell) {
    ProcessOptions options;
    // "rigd-conda" becomes $0, conda.sh becomes $1 and the environment becomes $2. After `shift
    // 2`, "$@" is exactly the caller's command. For example, {"conda","env","list"} in "base" runs
    // `conda env list` after `conda activate base`. With replace_shell, `exec` puts that command
    // in the shell's place.
    options.argv = {"bash", "-c",
                    std::string("source \"$1\" && conda activate \"$2\" && shift 2 && ") + (replace_shell ? "exec " : "") +
                        "\"$@\"",
                    "rigd-conda", find_conda_sh(machine).string(), environment};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    options.working_dir = working_dir;
    return options;
}

CondaRun run_in_conda(const MachinePaths& machine, const std::vector<std::string>& command, const fs::path& working_dir,
                      const std::string& environment) {
    // ec reports only that bash could not be run. A command that runs and fails comes back as a
    // nonzero status, not an exception.
    auto [run, ec] = run_and_capture(conda_command(machine, command, working_dir, environment));
    if (ec) throw std::runtime_error("Cannot run bash: " + ec.message());
    return {run.status, std::move(run.out), std::move(run.err)};
}

bool check_conda_env_exists(const MachinePaths& machine, const std::string& name) {
    try {
        // The command runs in the base environment, with the service's own home as working
        // directory.
        const CondaRun run = run_in_conda(machine, {"conda", "env", "list"}, process_home());
        if (run.status != 0) {
            diag::print("[ERROR] Failed to list conda environments: " + run.err);
            return false;
        }
        return run.out.find(name) != std::string::npos;
    } catch (const std::exception& error) {
        diag::print(std::string("[ERROR] Failed to list conda environments: ") + error.what());
        return false;
    }
}

void remove_conda_env(const MachinePaths& machine, const std::string& name) {
    try {
        // `-y` answers conda's confirmation prompt, so the command cannot wait on input. Both a
        // nonzero status and a thrown error end in a printed message only.
        const CondaRun run = run_in_conda(machine, {"conda", "env", "remove", "--name", name, "-y"}, process_home());
        if (run.status != 0) diag::print("Failed to remove conda environment " + name + ": " + run.err);
    } catch (const std::exception& error) {
        diag::print("Failed to remove conda environment " + name + ": " + error.what());
    }
}

}  // namespace rigd::ml_projects
