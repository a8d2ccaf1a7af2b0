/*
 * Keeps a process-wide list of library folders behind one mutex, fills it from a conda
 * environment's Python lib folder, and builds the settings key and shell lines tied to conda
 * environments. activate_conda_env finds the environment's lib/python3.* folder and prepends it
 * together with its site-packages, while search_path joins a snapshot of the list with colons.
 */
#include "common/conda.hpp"

#include <mutex>

namespace rigd {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_entries;

std::filesystem::path python_lib_dir(const std::filesystem::path& env_dir) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(env_dir / "lib", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // An iterator or is_directory error sets ec, which ends the loop with whatever was found
        // so far.
        if (name.starts_with("python3.") && it->is_directory(ec)) found.push_back(it->path());
    }
    // Zero or several matches fall back to python3.10, e.g. a lib holding both python3.9 and
    // python3.11.
    return found.size() == 1 ? found.front() : env_dir / "lib" / "python3.10";
}

}  // namespace

void LibraryLookupList::prepend(const std::vector<std::string>& directories) {
    std::lock_guard lock(g_mutex);
    // Inserting at the front keeps the new folders in their given order, ahead of every earlier
    // entry.
    g_entries.insert(g_entries.begin(), directories.begin(), directories.end());
}

std::vector<std::string> LibraryLookupList::entries() {
    std::lock_guard lock(g_mutex);
    return g_entries;
}

std::string LibraryLookupList::search_path() {
    std::string path;
    // entries() copies the list under the lock, so the joining runs unlocked on a snapshot.
    for (const auto& entry : entries()) {
        if (!path.empty()) path += ':';
        path += entry;
    }
    return path;
}

void activate_conda_env(const Settings& settings, const std::string& env_name) {
    const auto lib = python_lib_dir(settings.home() / ".conda" / "envs" / env_name);
    LibraryLookupList::prepend({lib.string(), (lib / "site-packages").string()});
}

std::string validation_conda_env_key(std::string_view gpu_maker) {
    return gpu_maker == "NVIDIA" ? "default_LMM_validation_conda_env" : "default_LMM_validation_conda_env_amd";
}

std::string conda_shell_prologue(const MachinePaths& machine, const std::string& env_name) {
    return "eval \"$(" + (machine.conda_root / "bin" / "conda").string() + " shell.bash hook)\"\nconda activate " +
           env_name + "\n";
}

}  // namespace rigd
