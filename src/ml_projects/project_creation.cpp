/*
 * Creates one project as a fixed chain of blocking steps, reporting each through `emit`. The steps
 * make a folder named by the project key, download the example chosen by category, package and
 * algorithm, and run its install.sh to build a conda environment named by the key. They then start
 * JupyterLab, look up the key's kernel folder, write metadata.json and bind the notebooks. Between
 * steps the folder's existence is checked; if a cancel or delete has removed it, creation stops
 * through the private `Cancelled` type. Any other exception removes the environment, kernel and
 * folder this call made. metadata.json is written near the end, so until then the project is found
 * only by its folder name.
 */
#include "ml_projects/project_creation.hpp"

#include <boost/json.hpp>
#include <ctime>
#include <stdexcept>

#include "common/diagnostics.hpp"
#include "common/text_file.hpp"
#include "json/json_parse.hpp"
#include "json/json_text.hpp"
#include "ml_projects/conda_commands.hpp"
#include "ml_projects/fetch_file.hpp"
#include "ml_projects/file_lists.hpp"
#include "ml_projects/jupyter_launch.hpp"
#include "ml_projects/notebooks.hpp"
#include "ml_projects/problem_catalogue.hpp"
#include "ml_projects/project_folders.hpp"
#include "ml_projects/project_key.hpp"

namespace rigd::ml_projects {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The folder went away under the creation: a cancel or delete took it.
struct Cancelled {};

// Formats `when` as local time through a 40-byte buffer; "%Y-%m-%d %H:%M:%S" gives 19 characters,
// well inside it.
std::string local_time(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[40];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Walks the whole extracted tree and returns the first regular file named install.sh in iteration
// order, at any depth. Iteration errors throw `filesystem_error`, which `create_project` handles
// like the not-found case.
fs::path find_install_script(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() == "install.sh" && entry.is_regular_file()) return entry.path();
    }
    throw std::runtime_error("install.sh not found in extracted ZIP");
}

// Asks Jupyter, inside the key's environment, for its kernel list and returns
// `kernelspecs[key].resource_dir`. For example,
// `{"kernelspecs":{"<key>":{"resource_dir":"/x/kernels/<key>"}}}` gives "/x/kernels/<key>", but
// only when that folder exists. Every failure throws `runtime_error`.
fs::path kernel_folder(const MachinePaths& machine, const fs::path& folder, const std::string& key) {
    const CondaRun run = run_in_conda(machine, {"jupyter", "kernelspec", "list", "--json"}, folder, key);
    if (run.status != 0) throw std::runtime_error("[create_project] jupyter kernelspec list failed: " + run.err);
    boost::system::error_code ec;
    const bj::value listing = bj::parse(run.out, ec);
    // A parse error, a non-object reply or a missing "kernelspecs" all become a null pointer, so
    // they share the "not found" error below.
    const bj::value* specs = !ec && listing.is_object() ? listing.as_object().if_contains("kernelspecs") : nullptr;
    const bj::value* spec = specs != nullptr && specs->is_object() ? specs->as_object().if_contains(key) : nullptr;
    if (spec == nullptr || !spec->is_object()) {
        throw std::runtime_error("[create_project] Kernel '" + key + "' not found in jupyter kernelspec list");
    }
    const bj::value* resource_dir = spec->as_object().if_contains("resource_dir");
    const std::string path = resource_dir != nullptr && resource_dir->is_string() ? std::string(resource_dir->as_string()) : "";
    std::error_code exists_ec;
    // The path is empty when "resource_dir" is missing or not a string; the message then ends
    // right after the colon.
    if (path.empty() || !fs::is_directory(path, exists_ec)) {
        throw std::runtime_error("[create_project] Invalid kernel path: " + path);
    }
    return path;
}

}  // namespace

// The uniqueness check goes through `find_project`, which only sees folders that already hold
// metadata.json.
void create_project(MlProjectsModule& module, const ProjectInfo& info, const std::function<void(std::string)>& emit) {
    const fs::path& root = module.project_root();
    const MachinePaths& machine = module.settings().machine();
    if (find_project(root, info.project_name)) {
        emit("ERROR|Project name already exists.");
        return;
    }
    const std::time_t created = std::time(nullptr);
    // The key names the folder, the conda environment and the kernel. It depends on the name and
    // the second of creation, so the same name in the same second gives the same key.
    const std::string key = project_key(info.project_name, created);
    const fs::path folder = root / key;
    // Set only after this call made the folder, so the generic handler never removes a folder that
    // existed before.
    bool made_folder = false;
    // `Cancelled` is not a `std::exception`, so it reaches its own handler and not the generic
    // one. A stat error counts as the folder having gone.
    auto check_exists = [&] {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) throw Cancelled{};
    };
    try {
        fs::create_directories(root);
        // `create_directory` returns false for an existing folder; refusing here keeps two
        // creations from sharing one key's folder.
        if (!fs::create_directory(folder)) throw std::runtime_error("Project folder already exists: " + folder.string());
        made_folder = true;
        emit("Step 1 - Creating project directory...");
        // Tells the client the key before the long steps.
        emit("ENV_HASH|" + key);
        check_exists();

        emit("Step 2 - Downloading ZIP...");
        const FileLists lists = FileLists::from_settings(module.settings());
        const std::optional<std::string> url = lists.get_example_path(info.problem_category, info.package_name, info.algorithm_name);
        if (!url) {
            throw std::runtime_error(
                "No matching example found for the given problem_category, package_name, and algorithm_name.");
        }
        check_disk_space_for_url(lists.client, folder, *url);
        fetch_file(lists.client, *url, folder, true, folder);

        check_exists();
        emit("Step 3 - Extracting ZIP...");
        check_exists();
        // `find_install_script` searches the folder itself, so the archive's contents must be
        // there once `fetch_file` has returned.
        const fs::path install_script = find_install_script(folder);
        // Sets mode 0755 (owner rwx, group and others r-x), replacing the extracted file's bits.
        fs::permissions(install_script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        emit("Detected install.sh path: " + install_script.string());

        // Runs the installer in the base environment with the key as its argument. The result is
        // read only after it has finished, so the step 4 message and its whole output are emitted
        // afterwards.
        const CondaRun install = run_in_conda(machine, {"bash", install_script.string(), key}, folder, "base");
        emit("Step 4 - Running install.sh to create environment...");
        emit(install.out);
        if (install.status != 0) {
            // Left for inspection; a cancel removes it.
            emit("ERROR|Install script failed with error: " + install.err);
            return;
        }

        check_exists();
        emit("Step 5 - Starting Jupyter Lab...");
        start_jupyter(module, folder, get_free_port(), key);
        check_exists();

        // The kernel is looked up only after the installer succeeded, since the installer creates
        // it.
        const fs::path kernel = kernel_folder(machine, folder, key);
        bj::object metadata;
        metadata["env_hash"] = key;
        metadata["project_name"] = info.project_name;
        metadata["problem_category"] = info.problem_category;
        metadata["package_name"] = info.package_name;
        metadata["algorithm_name"] = info.algorithm_name;
        metadata["annotation"] = annotation_kind(info.problem_category);
        // Uses the same `created` instant as the key, so the metadata's time and the key's
        // timestamp agree.
        metadata["create_time"] = local_time(created, "%Y-%m-%d %H:%M:%S");
        metadata["kernel_path"] = kernel.string();
        // Once this file exists, `find_project` and `delete_project` find the project by name
        // rather than by slug prefix.
        replace_file_atomically(folder / kMetadataFile, json::dump(metadata, json::TextForm::indented(2, true)));
        bind_notebooks(folder, key);

        emit("Step 6 - Project created successfully, Notebook initialized and bound to kernel.");
        emit("SUCCESS|Project '" + info.project_name + "' created successfully.");
    } catch (const Cancelled&) {
        // The cancel removed what existed when it ran; an installer still running then may have made the
        // environment and kernel since, and they are this creation's alone.
        remove_environment_and_kernel(module, key);
        // The folder is not removed here; the cancel already took it.
        emit("CANCELLED|Project folder has been externally deleted. Creation aborted.");
    } catch (const std::exception& error) {
        // The existence check skips folders already gone. Removal errors go to `ec`, so the
        // original error is the one emitted.
        std::error_code ec;
        if (made_folder && fs::exists(folder, ec)) {
            remove_environment_and_kernel(module, key);
            fs::remove_all(folder, ec);
        }
        emit(std::string("ERROR|") + error.what());
    }
}

}  // namespace rigd::ml_projects
