#pragma once
// Ending programs together with everything they started, and freeing ports held by stray programs.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace rigd {

// Every descendant of `pid` (children, their children, ...) found in the process table under `proc_root`,
// parents before their children.
std::vector<pid_t> process_descendants(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// SIGKILL to a snapshot of the descendants of `pid` (one that already exited is skipped), then to `pid`
// itself when `including_parent`. A `pid` that does not exist is an error (no such process).
boost::system::error_code kill_proc_tree(pid_t pid, bool including_parent = true,
                                         const std::filesystem::path& proc_root = "/proc");

// The processes of a session (those whose session id is `session`), zombies left out. A session id is never
// given to a new process while any member lives, so the members found are the session's own.
std::vector<pid_t> session_members(pid_t session, const std::filesystem::path& proc_root = "/proc");

// Stops, then kills every member of a session, looking again until none is left (bounded).
void kill_session(pid_t session, const std::filesystem::path& proc_root = "/proc");

// A running process's session id and argument vector; nothing when it is gone or a zombie.
struct ProcessIdentity {
    pid_t session = 0;
    std::vector<std::string> argv;
};
std::optional<ProcessIdentity> read_process_identity(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// SIGKILL to every process that `lsof` lists with the given selection arguments (for example "-i", ":29500").
// Reports what happened on the diagnostics and never fails to its caller.
void kill_processes_listed_by_lsof(const std::vector<std::string>& selection, const std::string& what);

// Frees a TCP or UDP port: every process with a socket on it is killed.
void kill_process_on_port(int port);

}  // namespace rigd
