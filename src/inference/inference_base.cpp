/*
 * Provides the free helpers the inference backends share. One finds a model's GGUF file by name,
 * another drops the kernel page cache through sudo and tee, and a third counts physical CPU cores.
 * The core count reads the sysfs processor topology first and falls back to /proc/cpuinfo. It
 * returns a value only when one of these sources yields at least one core.
 */
#include "inference/inference_base.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include "common/child_process.hpp"
#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "common/text_file.hpp"

namespace rigd::inference {
namespace fs = std::filesystem;

namespace {

bool ends_with_gguf(std::string name) {
    // The copy is lowercased so that "Model.GGUF" also matches.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.ends_with(".gguf");
}

// One set of sibling threads per core: the cores' own lists (or the older name of the same file).
std::optional<long long> cores_from_topology(const fs::path& sys_root) {
    std::set<std::string> cores;
    std::error_code ec;
    // Any directory error ends the scan quietly; a missing cpu directory leaves the set empty, and
    // the result is absent.
    for (fs::directory_iterator it(sys_root / "devices/system/cpu", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Keeps only entries named cpu followed by digits: "cpu12" passes, while "cpu", "cpufreq"
        // and "cpuidle" are skipped.
        if (name.size() < 4 || !name.starts_with("cpu") ||
            !std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        // Sibling threads share one list text, so the set keeps one entry per core. Example: 16
        // logical cpus paired as "0,8", "1,9" and so on give 8 entries.
        for (const char* file : {"topology/core_cpus_list", "topology/thread_siblings_list"}) {
            if (const auto text = read_text_file(it->path() / file)) {
                cores.insert(trimmed(*text));
                break;
            }
        }
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<long long>(cores.size());
}

std::optional<long long> cores_from_cpuinfo(const fs::path& proc_root) {
    const auto text = read_text_file(proc_root / "cpuinfo");
    if (!text) return std::nullopt;
    // A core id is paired with its physical id because the same core ids repeat on each socket.
    // Example: two sockets with core ids 0 to 3 give 8 pairs. A core id before any physical id
    // line pairs with "".
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical_id;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, colon));
        const std::string value = trimmed(line.substr(colon + 1));
        if (key == "physical id") physical_id = value;
        if (key == "core id") cores.emplace(physical_id, value);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<long long>(cores.size());
}

}  // namespace

std::optional<fs::path> point_to_gguf_model(const std::string& path) {
    // A ".gguf" name is returned without checking that the file exists.
    if (ends_with_gguf(path)) return fs::path(path);
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec)) return std::nullopt;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (ends_with_gguf(it->path().filename().string())) return it->path();
    }
    return std::nullopt;
}

void clean_caches() {
    ProcessOptions options;
    options.argv = {"sudo", "/usr/bin/tee", "/proc/sys/vm/drop_caches"};
    options.stdin_pipe = true;
    // Writes "3" to tee's standard input and waits at most 60 seconds.
    const auto [run, error] = run_and_capture(options, std::chrono::seconds(60), "3");
    if (error) {
        diag::warning("page-cache clean failed: " + error.message());
    } else if (run.status != 0) {
        // Logs stderr if the command wrote any, else stdout.
        diag::warning("page-cache clean failed: " + trimmed(run.err.empty() ? run.out : run.err));
    }
}

std::optional<long long> get_user_cpu_thread(const MachinePaths& machine) {
    if (auto cores = cores_from_topology(machine.sys_root)) return cores;
    return cores_from_cpuinfo(machine.proc_root);
}

}  // namespace rigd::inference
