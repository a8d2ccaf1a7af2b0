/*
 * Locates a conda environment's Python interpreter by trying sources in order and returning the
 * first executable bin/python found. conda_info runs `conda info --json` once, with a 60-second
 * limit. Its "envs" list is searched by folder name first. Next comes envs/<name> under conda's
 * reported conda_prefix, or under CONDA_PREFIX when conda gives none or did not answer. Last is
 * <home>/.conda/envs/<name>.
 */
#include "datasets/conda_python.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>

#include "common/child_process.hpp"
#include "json/json_parse.hpp"

namespace rigd::datasets {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kCondaInfoTimeout{60};

std::optional<fs::path> python_under(const fs::path& environment) {
    const fs::path python = environment / "bin" / "python";
    std::error_code ec;
    // The candidate must be a regular file (links followed) that the process may execute.
    if (fs::is_regular_file(python, ec) && ::access(python.c_str(), X_OK) == 0) return python;
    return std::nullopt;
}

std::optional<bj::object> conda_info(const std::string& conda_program) {
    ProcessOptions options;
    options.argv = {conda_program, "info", "--json"};
    options.output = ProcessOptions::Output::separate;
    const auto [run, ec] = run_and_capture(options, kCondaInfoTimeout);
    // Failing to start, timing out and a non-zero exit status all count as no information.
    if (ec || run.timed_out || run.status != 0) return std::nullopt;
    boost::system::error_code parse_error;
    bj::value info = json::parse(run.out, parse_error);
    if (parse_error || !info.is_object()) return std::nullopt;
    return std::move(info.get_object());
}

}  // namespace

std::optional<fs::path> find_conda_python(const std::string& name, const CondaLookup& lookup) {
    const std::optional<bj::object> info = conda_info(lookup.conda_program);
    if (info) {
        if (const bj::value* envs = info->if_contains("envs"); envs != nullptr && envs->is_array()) {
            for (const bj::value& entry : envs->get_array()) {
                if (!entry.is_string()) continue;
                const fs::path environment(std::string(entry.get_string()));
                // Only the last path part is compared: /opt/conda/envs/train matches "train".
                if (environment.filename() != name) continue;
                if (auto python = python_under(environment)) return python;
            }
        }
    }
    std::optional<std::string> prefix = lookup.conda_prefix_env;
    if (info) {
        if (const bj::value* value = info->if_contains("conda_prefix"); value != nullptr && value->is_string()) {
            // Conda's own answer overrides the CONDA_PREFIX value passed in.
            prefix = std::string(value->get_string());
        }
    }
    // An empty prefix is skipped, since it would turn the candidate into the relative path
    // envs/<name>.
    if (prefix && !prefix->empty()) {
        if (auto python = python_under(fs::path(*prefix) / "envs" / name)) return python;
    }
    return python_under(lookup.home / ".conda" / "envs" / name);
}

}  // namespace rigd::datasets
