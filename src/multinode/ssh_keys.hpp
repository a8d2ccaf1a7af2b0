#pragma once
// The SSH key work of a multi-node group: renewing the service account's default RSA key pair and installing
// its public key in another machine's account. Passwords reach sshpass through its environment only, never an
// argument vector, a diagnostic or a file. Every operation blocks for its tool runs: not for the event loop.

#include <filesystem>
#include <optional>
#include <string>

namespace rigd::multinode {

// The account that runs the service, as its SSH tools see it.
struct ServiceAccount {
    std::string login_name;       // the login environment's name, else the user database's
    std::filesystem::path ssh_dir;  // $HOME/.ssh, else the user database's home
};
ServiceAccount service_account();

inline std::filesystem::path private_key_file(const ServiceAccount& account) { return account.ssh_dir / "id_rsa"; }
inline std::filesystem::path public_key_file(const ServiceAccount& account) { return account.ssh_dir / "id_rsa.pub"; }

// Removes the default RSA key pair (nothing else of the .ssh folder), makes the agent forget its identities
// (a failure there is ignored) and generates a new 4096-bit pair without passphrase. The error when the new
// pair could not be made.
std::optional<std::string> renew_default_key(const ServiceAccount& account);

// Installs the account's public key for `login_name` on `host` (dotted IPv4) with ssh-copy-id through sshpass,
// host keys checked with the accept-new policy. Refuses anything but a plain login name before any command
// runs. The error when nothing was installed; it never holds the password.
std::optional<std::string> copy_public_key(const ServiceAccount& account, const std::string& login_name,
                                           const std::string& host, const std::string& password);

}  // namespace rigd::multinode
