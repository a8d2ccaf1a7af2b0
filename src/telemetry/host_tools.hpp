#pragma once
// Runs the small machine tools that the host readings read (lscpu, dmidecode, lsblk, df, ip, hostname), found on
// PATH, without a shell. Each call blocks until the tool ends: call it on the worker pool, never on the event
// loop. No state; safe from any thread. Output is decoded as UTF-8, invalid sequences replaced.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rigd::telemetry {

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The standard output when the tool started and exited with status 0; nothing otherwise.
std::optional<std::string> tool_output(const std::vector<std::string>& argv);

// The standard output; ToolError when the tool cannot be started or exits with another status.
std::string checked_tool_output(const std::vector<std::string>& argv);

}  // namespace rigd::telemetry
