/*
 * Finds and ends processes by reading the process table under a given proc root, which tests can
 * point at a fixture. Each /proc/<pid>/stat file is parsed after its last ')' for state, parent
 * and session. Both kill_proc_tree and kill_session first SIGSTOP every target, wait until each is
 * shown stopped, then SIGKILL. Port freeing runs lsof and kills each id it prints.
 */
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
    // A missing or unreadable stat file reads as empty, which has no ')' and so yields nothing.
    const std::string stat = read_text_file(stat_file).value_or("");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(fields >> state >> parent)) return std::nullopt;
    return static_cast<pid_t>(parent);
}

// The fields of /proc/<pid>/stat after the command name: state first (field 3), then the parent (4), the group
// (5) and the session (6).
std::optional<std::pair<char, pid_t>> state_and_session(const fs::path& stat_file) {
    const std::string stat = read_text_file(stat_file).value_or("");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0;
    // For "42 (my (prog)) S 1 42 42 ..." the text after the last ')' reads as state 'S', parent 1,
    // group 42, session 42.
    if (!(fields >> state >> parent >> group >> session)) return std::nullopt;
    return std::pair{state, static_cast<pid_t>(session)};
}

// Lists the entries directly under proc_root whose whole name is a number, which are the process
// ids.
std::vector<pid_t> numbered_entries(const fs::path& proc_root) {
    std::vector<pid_t> pids;
    std::error_code ec;
    // The error_code form makes a missing or unreadable proc_root yield an empty list instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Requiring `end` at the end of the name rejects names that only start with digits, such
        // as "12a", as well as names like "self".
        if (parse_error == std::errc{} && end == name.data() + name.size()) pids.push_back(pid);
    }
    return pids;
}

// Signals arrive asynchronously: a stop sent is not yet a stop done. Waits (briefly, bounded) until each
// process shows as stopped, gone or a zombie.
void wait_until_stopped(const std::vector<pid_t>& pids, const fs::path& proc_root) {
    // One 500 ms deadline covers the whole list, not each process. Once it passes, the remaining
    // processes are left unchecked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (pid_t pid : pids) {
        for (;;) {
            const std::string stat = read_text_file(proc_root / std::to_string(pid) / "stat").value_or("");
            const std::size_t close = stat.rfind(')');
            // The state is two characters past the last ')', after the space. A file that cannot
            // be read gives 'X' and counts as gone.
            const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 'X';
            if (state == 'T' || state == 't' || state == 'Z' || state == 'X') break;
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace

// One pass over the table builds a parent-to-children map. A process that exits during the scan
// simply drops out of it.
std::vector<pid_t> process_descendants(pid_t pid, const fs::path& proc_root) {
    std::multimap<pid_t, pid_t> children;
    for (pid_t child : numbered_entries(proc_root)) {
        if (const auto parent = parent_of(proc_root / std::to_string(child) / "stat")) children.emplace(*parent, child);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> frontier{pid};
    // `pid` starts in `seen`, so it is never reported, and no process is listed twice.
    std::set<pid_t> seen{pid};
    // Breadth-first, level by level. If 10 has children 11 and 13 and 11 has child 12, the result
    // is [11, 13, 12].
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
    // Only ESRCH counts as missing. A process that exists but may not be signalled (EPERM) passes
    // this check.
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
    // The parent goes first in the wait list, so the wait covers it as well.
    tree.insert(tree.begin(), pid);
    wait_until_stopped(tree, proc_root);
    // Reverse discovery order sends SIGKILL to the deepest level first and to the direct children
    // last.
    for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) ::kill(*it, SIGKILL);
    // A kept parent is resumed with SIGCONT, because it was stopped above along with the rest.
    if (!including_parent) {
        ::kill(pid, SIGCONT);
        return {};
    }
    // Only ESRCH is reported, for a parent that vanished during the stop. Other failures of this
    // kill return success.
    if (::kill(pid, SIGKILL) != 0 && errno == ESRCH) {
        return boost::system::error_code(ESRCH, boost::system::system_category());
    }
    return {};
}

std::vector<pid_t> session_members(pid_t session, const fs::path& proc_root) {
    std::vector<pid_t> members;
    // A non-positive id names no session here, so nothing is listed.
    if (session <= 0) return members;
    for (pid_t pid : numbered_entries(proc_root)) {
        const auto found = state_and_session(proc_root / std::to_string(pid) / "stat");
        // Zombies ('Z') and dead entries ('X') are left out, so a session whose members have all
        // ended reads as empty.
        if (found && found->second == session && found->first != 'Z' && found->first != 'X') members.push_back(pid);
    }
    return members;
}

void kill_session(pid_t session, const fs::path& proc_root) {
    // Each round lists the members again, because a process may join the session between one
    // listing and its stop. At most 20 rounds run.
    for (int round = 0; round < 20; ++round) {
        const std::vector<pid_t> members = session_members(session, proc_root);
        if (members.empty()) return;
        // Stopped first, so none starts another or reacts to the others' end before its own signal lands.
        for (pid_t pid : members) ::kill(pid, SIGSTOP);
        wait_until_stopped(members, proc_root);
        for (pid_t pid : members) ::kill(pid, SIGKILL);
        // The first pause is 1 ms and later ones are 50 ms, giving killed processes time to leave
        // the table before the next listing.
        std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 1 : 50));
    }
    // Reached only when members were still found in all 20 rounds.
    diag::print("Some processes of session " + std::to_string(session) + " could not be ended");
}

std::optional<ProcessIdentity> read_process_identity(pid_t pid, const fs::path& proc_root) {
    if (pid <= 0) return std::nullopt;
    const fs::path folder = proc_root / std::to_string(pid);
    const auto found = state_and_session(folder / "stat");
    if (!found || found->first == 'Z' || found->first == 'X') return std::nullopt;
    ProcessIdentity identity{found->second, {}};
    const std::string cmdline = read_text_file(folder / "cmdline").value_or("");
    std::size_t start = 0;
    // cmdline separates arguments with NUL bytes. "python\0-m\0x\0" gives ["python", "-m", "x"],
    // with no empty argument for the final NUL. "a\0\0b\0" keeps the empty one: ["a", "", "b"]. An
    // empty cmdline gives an empty argv.
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        identity.argv.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    return identity;
}

void kill_processes_listed_by_lsof(const std::vector<std::string>& selection, const std::string& what) {
    ProcessOptions options;
    // The command is "lsof <selection> -t", and -t makes lsof print only process ids, one per
    // line.
    options.argv = {"lsof"};
    options.argv.insert(options.argv.end(), selection.begin(), selection.end());
    options.argv.push_back("-t");
    const auto [run, ec] = run_and_capture(options);
    if (ec) {
        diag::print("Error killing process: " + ec.message());
        return;
    }
    // A non-zero exit status is read as nothing matching, with no further detail given.
    if (run.status != 0) {
        diag::print("No process found on " + what + ".");
        return;
    }
    // The set drops duplicate ids and sends them in ascending order.
    std::set<pid_t> pids;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        pid_t pid = 0;
        const auto [end, parse_error] = std::from_chars(line.data(), line.data() + line.size(), pid);
        // from_chars accepts a leading number, so a line such as "123x" still yields 123. Zero and
        // negative ids are skipped.
        if (parse_error == std::errc{} && pid > 0) pids.insert(pid);
    }
    if (pids.empty()) {
        diag::print("No process is using " + what + ".");
        return;
    }
    for (pid_t pid : pids) {
        // ESRCH is not reported, because a listed process may have exited before its signal.
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
            diag::print("Error killing process: " + std::string(std::strerror(errno)));
        }
    }
}

void kill_process_on_port(int port) {
    // For port 29500 this runs "lsof -i :29500 -t" and the messages say "port 29500".
    kill_processes_listed_by_lsof({"-i", ":" + std::to_string(port)}, "port " + std::to_string(port));
}

}  // namespace rigd
