#include "common/conda.hpp"

#include <mutex>

namespace rigd {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_entries;

}  // namespace

void LibraryLookupList::prepend(const std::vector<std::string>& directories) {
    std::lock_guard lock(g_mutex);
    g_entries.insert(g_entries.begin(), directories.begin(), directories.end());
}

std::vector<std::string> LibraryLookupList::entries() {
    std::lock_guard lock(g_mutex);
    return g_entries;
}

std::string LibraryLookupList::search_path() {
    std::string path;
    for (const auto& entry : entries()) {
        if (!path.empty()) path += ':';
        path += entry;
    }
    return path;
}

void activate_conda_env(const Settings& settings, const std::string& env_name) {
    const auto env_dir = settings.home() / ".conda" / "envs" / env_name;
    LibraryLookupList::prepend({(env_dir / "lib" / "python3.10").string(),
                                (env_dir / "lib" / "python3.10" / "site-packages").string()});
}

std::string conda_shell_prologue(const MachinePaths& machine, const std::string& env_name) {
    return "eval \"$(" + (machine.conda_root / "bin" / "conda").string() + " shell.bash hook)\"\nconda activate " +
           env_name + "\n";
}

}  // namespace rigd
