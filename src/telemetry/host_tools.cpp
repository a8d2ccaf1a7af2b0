/*
 * Runs a tool from its argument vector through run_and_capture and returns its standard output as
 * valid UTF-8, either as nothing on any failure or with a ToolError naming the command and, for a
 * non-zero exit, its standard error.
 */
#include "telemetry/host_tools.hpp"

#include "common/child_process.hpp"
#include "common/utf8.hpp"

namespace rigd::telemetry {
namespace {

// Space-joined argv, only for messages: {"ip", "route"} gives "ip route".
std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

}  // namespace

std::optional<std::string> tool_output(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    const auto [run, ec] = run_and_capture(options);
    if (ec || run.status != 0) return std::nullopt;
    return to_valid_utf8(run.out);
}

std::string checked_tool_output(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    const auto [run, ec] = run_and_capture(options);
    if (ec) throw ToolError("Cannot run '" + joined(argv) + "': " + ec.message());
    if (run.status != 0) {
        std::string err = to_valid_utf8(run.err);
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        throw ToolError("Command '" + joined(argv) + "' returned non-zero exit status " + std::to_string(run.status) +
                        (err.empty() ? "" : ": " + err));
    }
    return to_valid_utf8(run.out);
}

}  // namespace rigd::telemetry
