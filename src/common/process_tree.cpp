#include "common/process_tree.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "common/child_process.hpp"
#include "common/diagnostics.hpp"
#include "common/text_file.hpp"

namespace rigd {
namespace fs = std::filesystem;

namespace {

// The parent id from /proc/<pid>/stat; the command name may hold blanks and parentheses, so the fields
// are counted from the last ')'.
std::optional<pid_t> parent_of(const fs::path& stat_file) {
    const std::string stat = read_text_file(stat_file).value_or("");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(fields >> state >> parent)) return std::nullopt;
    return static_cast<pid_t>(parent);
}

// Signals arrive asynchronously: a stop sent is not yet a stop done. Waits (briefly, bounded) until each
// process shows as stopped, gone or a zombie.
void wait_until_stopped(const std::vector<pid_t>& pids, const fs::path& proc_root) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (pid_t pid : pids) {
        for (;;) {
            const std::string stat = read_text_file(proc_root / std::to_string(pid) / "stat").value_or("");
            const std::size_t close = stat.rfind(')');
            const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 'X';
            if (state == 'T' || state == 't' || state == 'Z' || state == 'X') break;
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace

std::vector<pid_t> process_descendants(pid_t pid, const fs::path& proc_root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
        const std::string name = entry.path().filename().string();
        pid_t child = 0;
        const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), child);
        if (parse_error != std::errc{} || end != name.data() + name.size()) continue;
        if (const auto parent = parent_of(entry.path() / "stat")) children.emplace(*parent, child);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> frontier{pid};
    std::set<pid_t> seen{pid};
    while (!frontier.empty()) {
        std::vector<pid_t> next;
        for (pid_t parent : frontier) {
            auto [first, last] = children.equal_range(parent);
            for (auto it = first; it != last; ++it) {
                if (seen.insert(it->second).second) {
                    found.push_back(it->second);
                    next.push_back(it->second);
                }
            }
        }
        frontier = std::move(next);
    }
    return found;
}

boost::system::error_code kill_proc_tree(pid_t pid, bool including_parent, const fs::path& proc_root) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
        return boost::system::error_code(ESRCH, boost::system::system_category());
    }
    // Everything is stopped first, top-down, so no process of the tree can react to the others' end: a parent
    // waiting on its children would otherwise exit normally, or start new ones, before its own signal lands.
    ::kill(pid, SIGSTOP);
    std::vector<pid_t> descendants = process_descendants(pid, proc_root);
    for (pid_t child : descendants) ::kill(child, SIGSTOP);
    // Children started between the snapshot and the stop are caught by a second look.
    for (pid_t late : process_descendants(pid, proc_root)) {
        if (std::find(descendants.begin(), descendants.end(), late) == descendants.end()) {
            ::kill(late, SIGSTOP);
            descendants.push_back(late);
        }
    }
    std::vector<pid_t> tree = descendants;
    tree.insert(tree.begin(), pid);
    wait_until_stopped(tree, proc_root);
    for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) ::kill(*it, SIGKILL);
    if (!including_parent) {
        ::kill(pid, SIGCONT);
        return {};
    }
    if (::kill(pid, SIGKILL) != 0 && errno == ESRCH) {
        return boost::system::error_code(ESRCH, boost::system::system_category());
    }
    return {};
}

void kill_processes_listed_by_lsof(const std::vector<std::string>& selection, const std::string& what) {
    ProcessOptions options;
    options.argv = {"lsof"};
    options.argv.insert(options.argv.end(), selection.begin(), selection.end());
    options.argv.push_back("-t");
    const auto [run, ec] = run_and_capture(options);
    if (ec) {
        diag::print("Error killing process: " + ec.message());
        return;
    }
    if (run.status != 0) {
        diag::print("No process found on " + what + ".");
        return;
    }
    std::set<pid_t> pids;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        pid_t pid = 0;
        const auto [end, parse_error] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (parse_error == std::errc{} && pid > 0) pids.insert(pid);
    }
    if (pids.empty()) {
        diag::print("No process is using " + what + ".");
        return;
    }
    for (pid_t pid : pids) {
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
            diag::print("Error killing process: " + std::string(std::strerror(errno)));
        }
    }
}

void kill_process_on_port(int port) {
    kill_processes_listed_by_lsof({"-i", ":" + std::to_string(port)}, "port " + std::to_string(port));
}

}  // namespace rigd
