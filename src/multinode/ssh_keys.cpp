/*
 * Runs the SSH tools a multi-node group needs: it finds the service account's name and .ssh
 * folder, renews its RSA pair, and installs the public key on another host through sshpass and
 * ssh-copy-id. Each operation returns an error text instead of throwing. The error text is built
 * from the tool's status and output, with any password masked.
 */
#include "multinode/ssh_keys.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/child_process.hpp"
#include "common/utf8.hpp"
#include "multinode/protocol.hpp"

namespace fs = std::filesystem;

namespace rigd::multinode {

namespace {

// ssh-keygen for 4096 bits takes a few seconds on a slow machine; ssh-copy-id waits for the network.
constexpr std::chrono::seconds kKeygenTimeout{120};
constexpr std::chrono::seconds kCopyTimeout{60};

// An unset variable and an empty one both count as absent, so an empty LOGNAME falls through to
// USER.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Only trailing newlines, carriage returns and spaces are cut; leading text is kept.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// What a failed tool run says about itself: its status and the last lines it printed, with any occurrence of
// the secret replaced (a tool has no business echoing it, but a diagnostic must never carry it).
std::string run_failure(const std::string& tool, const CapturedRun& run, const std::string& secret) {
    std::string said = trimmed(to_valid_utf8(run.out + run.err));
    // Long output keeps only its end. For example, 2500 bytes become "..." followed by the last
    // 2000 bytes, which is where a tool's final error usually sits.
    if (said.size() > 2000) said = "..." + said.substr(said.size() - 2000);
    // An empty secret is skipped, because an empty search would match at every position.
    if (!secret.empty()) {
        for (std::size_t at = said.find(secret); at != std::string::npos; at = said.find(secret, at)) {
            said.replace(at, secret.size(), "********");
        }
    }
    std::string text = run.timed_out ? tool + " did not finish in time"
                                     : tool + " ended with status " + std::to_string(run.status);
    return said.empty() ? text : text + ": " + said;
}

bool is_dotted_ipv4(const std::string& host) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1;
}

}  // namespace

// The environment wins over the user database for both fields. When getpwuid fails and the
// variables are unset, a field stays empty, which renew_default_key turns into an error.
ServiceAccount service_account() {
    ServiceAccount account;
    const passwd* entry = ::getpwuid(::geteuid());
    // The first variable that is set and not empty wins, in this order.
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        if (auto value = env(name)) {
            account.login_name = *value;
            break;
        }
    }
    if (account.login_name.empty() && entry != nullptr) account.login_name = entry->pw_name;
    if (auto home = env("HOME")) {
        account.ssh_dir = fs::path(*home) / ".ssh";
    } else if (entry != nullptr) {
        account.ssh_dir = fs::path(entry->pw_dir) / ".ssh";
    }
    return account;
}

std::optional<std::string> renew_default_key(const ServiceAccount& account) {
    if (account.ssh_dir.empty()) return "no home folder for the service account";
    std::error_code ec;
    // Errors from removal are ignored, because a missing file is the usual case. Removing both
    // files also means ssh-keygen finds no existing key to ask about overwriting.
    fs::remove(private_key_file(account), ec);
    fs::remove(public_key_file(account), ec);

    ProcessOptions forget;
    forget.argv = {"ssh-add", "-D"};
    forget.output = ProcessOptions::Output::discard;
    (void)run_and_capture(forget, std::chrono::seconds(10));  // no agent is no failure here

    // The error code is reused, so only failures from here on are reported.
    fs::create_directories(account.ssh_dir, ec);
    if (ec) return "cannot create " + account.ssh_dir.string() + ": " + ec.message();
    fs::permissions(account.ssh_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

    ProcessOptions keygen;
    // "-N" with an empty argument gives the key no passphrase, so ssh-copy-id and later logins run
    // without a prompt. "-q" keeps ssh-keygen quiet.
    keygen.argv = {"ssh-keygen", "-q", "-t", "rsa", "-b", "4096", "-N", "", "-f", private_key_file(account).string()};
    keygen.output = ProcessOptions::Output::joined;
    const auto [run, spawn_error] = run_and_capture(keygen, kKeygenTimeout);
    if (spawn_error) return "cannot run ssh-keygen: " + spawn_error.message();
    // The secret passed here is empty, because ssh-keygen is given no password.
    if (run.status != 0 || run.timed_out) return run_failure("ssh-keygen", run, {});
    return std::nullopt;
}

std::optional<std::string> copy_public_key(const ServiceAccount& account, const std::string& login_name,
                                           const std::string& host, const std::string& password) {
    // Both checks run before any process starts, so the text that is joined into "login@host" can
    // only be a plain name and a dotted address.
    if (!is_plain_login_name(login_name)) return "refused login name (not a plain login name)";
    if (!is_dotted_ipv4(host)) return "refused host address (not a dotted IPv4 address)";

    ProcessOptions copy;
    copy.argv = {"sshpass",
                 "-e",
                 "ssh-copy-id",
                 "-i",
                 public_key_file(account).string(),
                 "-o",
                 "StrictHostKeyChecking=accept-new",
                 "-o",
                 "UserKnownHostsFile=" + (account.ssh_dir / "known_hosts").string(),
                 login_name + "@" + host};
    // With "-e", sshpass reads the password from SSHPASS, which keeps it out of the argument
    // vector.
    copy.env = {{"SSHPASS", password}};
    copy.output = ProcessOptions::Output::joined;
    const auto [run, spawn_error] = run_and_capture(copy, kCopyTimeout);
    if (spawn_error) return "cannot run sshpass: " + spawn_error.message();
    // The password is passed as the secret, so any echo of it in the tool's output is masked.
    if (run.status != 0 || run.timed_out) return run_failure("ssh-copy-id", run, password);
    return std::nullopt;
}

}  // namespace rigd::multinode
