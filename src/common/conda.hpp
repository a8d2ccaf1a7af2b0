#pragma once
// Conda environments: the shell lines that run a command inside one, and the process-wide library lookup
// list through which the Python helper processes find the model runtimes of the environment activated last.

#include <string>
#include <string_view>
#include <vector>

#include "common/settings.hpp"

namespace rigd {

// Earlier entries win. Shared by the whole process and safe from any thread; entries are never removed.
class LibraryLookupList {
public:
    LibraryLookupList() = delete;
    static void prepend(const std::vector<std::string>& directories);
    static std::vector<std::string> entries();
    // The list as a PYTHONPATH value for a helper process.
    static std::string search_path();
};

// Puts the environment's lib/python3.<minor> and then its site-packages in front of the lookup list: the
// environment's own Python version when it has one lib/python3.* folder, else python3.10. Never fails: a missing
// environment shows when something is loaded from it.
void activate_conda_env(const Settings& settings, const std::string& env_name);

// The key of section [training] naming the validation environment (where models are tried out) on a machine
// whose GPUs are of this maker: NVIDIA's, or the other one for every other answer.
std::string validation_conda_env_key(std::string_view gpu_maker);

// The two lines that make a bash script run inside the environment:
//   eval "$(<conda root>/bin/conda shell.bash hook)"
//   conda activate <env_name>
std::string conda_shell_prologue(const MachinePaths& machine, const std::string& env_name);

}  // namespace rigd
