#include "storage/admin_command.hpp"

#include "common/child_process.hpp"
#include "common/secrets.hpp"
#include "common/utf8.hpp"
#include "storage/failure.hpp"
#include "common/text.hpp"

namespace rigd::storage {
namespace {

// The password never belongs in an error text; should a command echo its input (a machine where sudo asks
// for no password hands the line on to the command), it is masked there.
std::string without_password(std::string text, const std::string& password) {
    if (password.empty()) return text;
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at)) {
        text.replace(at, password.size(), kMaskedSecret);
        at += kMaskedSecret.size();
    }
    return text;
}

}  // namespace

void check_password(const std::string& password) {
    if (password.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        throw StorageFailure("The password must be one line: it may not hold a line break or a NUL character");
    }
}

std::string run_command(const std::vector<std::string>& command, const std::string& password) {
    check_password(password);
    ProcessOptions options;
    options.argv = {"sudo", "-S"};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    const auto [run, ec] = run_and_capture(options, std::nullopt, password + "\n");
    if (ec) throw StorageFailure("Command failed: cannot start sudo: " + ec.message());
    if (run.status != 0) {
        throw StorageFailure("Command failed: " + without_password(trimmed(to_valid_utf8(run.err)), password));
    }
    return without_password(trimmed(to_valid_utf8(run.out)), password);
}

void run_command_failure_ignored(const std::vector<std::string>& command, const std::string& password) {
    try {
        run_command(command, password);
    } catch (const StorageFailure&) {
        // Expected where nothing is there to stop or unmount.
    }
}

}  // namespace rigd::storage
