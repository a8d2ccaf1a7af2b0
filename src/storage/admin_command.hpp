#pragma once
// Administrator commands: `sudo -S <program> <args...>` started from an argument vector, without a shell, the
// user's password written to sudo's standard input and nowhere else (never an argument, a log line, a file or
// an error text). Each call BLOCKS until the command ends: run it on the worker pool, never on the event loop.
// No state; safe from any thread.

#include <string>
#include <vector>

namespace rigd::storage {

// The command's standard output, trimmed. When it cannot start or ends with another status than 0:
// StorageFailure("Command failed: " + its error output, trimmed).
std::string run_command(const std::vector<std::string>& command, const std::string& password);

// A step whose failure does not matter (stopping arrays that may not exist, unmounting what may not be mounted).
void run_command_failure_ignored(const std::vector<std::string>& command, const std::string& password);

// sudo reads one line as the password and hands the rest of its input to the command, where a line break
// would answer the command's questions (mkfs and mdadm ask "Proceed anyway?"). Such a password is refused
// with a StorageFailure before any command runs.
void check_password(const std::string& password);

}  // namespace rigd::storage
