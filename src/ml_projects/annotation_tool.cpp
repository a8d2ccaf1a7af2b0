/*
 * Installs and starts a problem category's annotation tool with scripts named by the file-list
 * server. The run script is always fetched into the project root first. `conda env list` then
 * decides between two paths: when the tool's environment name appears, the run script is started
 * at once; otherwise the install script is fetched, run to completion, and then the run script is
 * started. Any failure to fetch, list or start throws.
 */
#include "ml_projects/annotation_tool.hpp"

#include <stdexcept>

#include "ml_projects/conda_commands.hpp"
#include "ml_projects/fetch_file.hpp"
#include "ml_projects/file_lists.hpp"

namespace rigd::ml_projects {
namespace fs = std::filesystem;

namespace {

// Writes `<root>/<key>.sh` from the URL the annotation list gives for the key. With unzip off,
// fetch_file leaves it executable.
fs::path fetch_script(const FileLists& lists, const fs::path& root, const std::string& key) {
    const fs::path script = root / (key + ".sh");
    fetch_file(lists.client, lists.get_annotation_script_url(key), script, false, std::nullopt);
    return script;
}

// Starts `bash <script>` in the base environment, with the project root as working directory and
// its output thrown away. It does not wait for the tool, and it throws when the process cannot be
// started.
void start_tool(MlProjectsModule& module, const fs::path& run_script) {
    ProcessOptions options = conda_command(module.settings().machine(), {"bash", run_script.string()},
                                           module.project_root(), "base");
    options.output = ProcessOptions::Output::discard;
    if (!module.start_detached(options)) throw std::runtime_error("Cannot start " + run_script.string());
}

}  // namespace

std::string check_or_install_label_env(MlProjectsModule& module, const AnnotationTool& tool) {
    const fs::path& root = module.project_root();
    const MachinePaths& machine = module.settings().machine();
    const FileLists lists = FileLists::from_settings(module.settings());
    // The scripts are written into the root, so the root must exist before the first fetch.
    fs::create_directories(root);
    const fs::path run_script = fetch_script(lists, root, tool.run_script_key);
    const CondaRun listing = run_in_conda(machine, {"conda", "env", "list"}, root, "base");
    if (listing.status != 0) throw std::runtime_error("Failed to list conda environments: " + listing.err);
    // This is a plain substring test over the whole listing, the same test check_conda_env_exists
    // uses.
    if (listing.out.find(tool.environment) != std::string::npos) {
        start_tool(module, run_script);
        return tool.environment + " environment found and started.";
    }
    const fs::path install_script = fetch_script(lists, root, tool.install_script_key);
    // The installer's own failure shows when the tool runs; its status is not looked at.
    run_in_conda(machine, {"bash", install_script.string()}, root, "base");
    start_tool(module, run_script);
    return tool.environment + " installed and started.";
}

}  // namespace rigd::ml_projects
