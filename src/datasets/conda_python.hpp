#pragma once
// Where a conda environment's Python interpreter is, for programs the service runs in that environment.

#include <filesystem>
#include <optional>
#include <string>

namespace rigd::datasets {

struct CondaLookup {
    std::string conda_program = "conda";           // run as `<conda_program> info --json`, found on PATH
    std::optional<std::string> conda_prefix_env;   // the service's CONDA_PREFIX
    std::filesystem::path home;                    // the invoking user's home
};

// The first executable bin/python of: the environments `conda info --json` lists whose last path part is the
// name (in its order); envs/<name> under its conda_prefix, or under CONDA_PREFIX when it names none;
// <home>/.conda/envs/<name>. Conda missing or answering no JSON only skips the first two. Blocking (runs conda).
std::optional<std::filesystem::path> find_conda_python(const std::string& name, const CondaLookup& lookup);

}  // namespace rigd::datasets
