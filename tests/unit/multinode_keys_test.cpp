// The key work and the interface lookup of node discovery, with the real ssh-keygen in a scratch home and the
// stand-ins for nmcli, sshpass and ssh-copy-id from tests/fakes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/child_process.hpp"
#include "multinode/interface_name.hpp"
#include "multinode/protocol.hpp"
#include "multinode/ssh_keys.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace rigd::multinode {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

const fs::path kFakes = fs::path(RIGD_SOURCE_DIR) / "tests" / "fakes";

// Reads in binary mode, so comparisons see exact bytes, including line endings.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fakes append one JSON document per line. Each line is parsed on its own, and a line that is
// not JSON is not skipped.
std::vector<boost::json::value> json_lines(const fs::path& file) {
    std::vector<boost::json::value> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(test_support::parse_json(line));
    return lines;
}

// ---------------------------------------------------------------------------------------------------------------
// Interface lookup

constexpr std::string_view kListing =
    "GENERAL.DEVICE:                         enp5s0\n"
    "GENERAL.TYPE:                           ethernet\n"
    "IP4.ADDRESS[1]:                         192.168.1.10/24\n"
    "IP4.GATEWAY:                            192.168.1.254\n"
    "\n"
    "GENERAL.DEVICE:                         enp6s0\n"
    "IP4.ADDRESS[1]:                         192.168.1.1/24\n"
    "\n"
    "GENERAL.TYPE:                           loopback\n"
    "IP4.ADDRESS[1]:                         127.0.0.1/8\n"
    "\n"
    "GENERAL.DEVICE:                         lo\n"
    "IP4.ADDRESS[1]:                         127.0.0.1/8\n";

TEST(MultinodeInterfaceName, FindsTheBlockHoldingTheWholeAddress) {
    const struct {
        std::string_view address;
        std::optional<std::string> expected;
    } cases[] = {
        {"192.168.1.10", "enp5s0"},
        // Not taken from inside 192.168.1.10 of the first block.
        {"192.168.1.1", "enp6s0"},
        {"192.168.1.254", "enp5s0"},
        // The first block holding the address has no device line: no name, even though a later block has one.
        {"127.0.0.1", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Streams the address, so a failing case reports which one it was.
        EXPECT_EQ(interface_from_device_listing(kListing, c.address), c.expected) << c.address;
    }
}

class MultinodeOnFakes : public ::testing::Test {
protected:
    // tmp_ is declared before the ScopedEnv members, so it exists when their values use
    // tmp_.path(). The environment is restored before the scratch folder is removed, because
    // members are destroyed in reverse order. A missing PATH is treated as empty instead of
    // passing null to std::string.
    MultinodeOnFakes()
        : path_("PATH", kFakes.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")),
          log_("RIGD_FAKE_LOG", (tmp_.path() / "argv.jsonl").string()),
          installs_("RIGD_FAKE_SSH_INSTALLS", (tmp_.path() / "installs.jsonl").string()),
          home_("HOME", (tmp_.path() / "home").string()) {}

    TempDir tmp_;
    ScopedEnv path_;
    ScopedEnv log_;
    ScopedEnv installs_;
    ScopedEnv home_;
};

TEST_F(MultinodeOnFakes, CheckPortAsksNmcliAndFallsBack) {
    // The stand-in lists this namespace's real interfaces; loopback always carries 127.0.0.1.
    EXPECT_EQ(check_port("127.0.0.1"), "lo");
    EXPECT_EQ(check_port("192.0.2.250"), "Unknow port");
    {
        // A failing nmcli, or one that cannot be found on PATH, gives the same fallback, so
        // callers cannot tell these causes apart.
        ScopedEnv failing("RIGD_FAKE_NMCLI", "fail");
        EXPECT_EQ(check_port("127.0.0.1"), "Unknow port");
    }
    {
        ScopedEnv no_nmcli("PATH", (tmp_.path() / "empty").string());
        EXPECT_EQ(check_port("127.0.0.1"), "Unknow port");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Key renewal and copy

TEST_F(MultinodeOnFakes, RenewalReplacesOnlyTheDefaultRsaPair) {
    const ServiceAccount account = service_account();
    // HOME points into the scratch folder, so the account's key folder is created there and the
    // real one is never touched.
    ASSERT_EQ(account.ssh_dir, tmp_.path() / "home" / ".ssh");
    const std::map<std::string, std::string> kept = {
        {"authorized_keys", "ssh-ed25519 AAAAkept someone@else\n"},
        {"known_hosts", "10.0.0.2 ssh-ed25519 AAAAhost\n"},
        {"config", "Host *\n  ServerAliveInterval 30\n"},
        {"id_ed25519", "other private key\n"},
        {"id_rsa.bak", "an old copy\n"},
    };
    // Files that must survive renewal: another key type, a backup named like the RSA key, and the
    // authorization, host and config files.
    for (const auto& [name, text] : kept) tmp_.write(fs::path("home/.ssh") / name, text);
    tmp_.write("home/.ssh/id_rsa", "old private key\n");
    tmp_.write("home/.ssh/id_rsa.pub", "ssh-rsa AAAAold old@key\n");

    ASSERT_EQ(renew_default_key(account), std::nullopt);

    for (const auto& [name, text] : kept) EXPECT_EQ(read_file(account.ssh_dir / name), text) << name;
    const std::string public_key = read_file(public_key_file(account));
    // rfind(prefix, 0) == 0 tests whether the text starts with the prefix. The new public key must
    // be RSA and differ from the old one.
    EXPECT_EQ(public_key.rfind("ssh-rsa ", 0), 0u) << public_key;
    EXPECT_NE(public_key, "ssh-rsa AAAAold old@key\n");
    ProcessOptions fingerprint;
    fingerprint.argv = {"ssh-keygen", "-l", "-f", public_key_file(account).string()};
    const auto [run, ec] = run_and_capture(fingerprint);
    ASSERT_FALSE(ec);
    // ssh-keygen -l prints the key length first, so this asserts a 4096-bit key.
    EXPECT_EQ(run.out.rfind("4096 ", 0), 0u) << run.out;
    // The private key carries no passphrase: ssh-keygen can derive the public half with an empty one.
    ProcessOptions derive;
    derive.argv = {"ssh-keygen", "-y", "-P", "", "-f", private_key_file(account).string()};
    const auto [derived, derive_error] = run_and_capture(derive);
    ASSERT_FALSE(derive_error);
    EXPECT_EQ(derived.status, 0) << derived.err;
}

TEST_F(MultinodeOnFakes, CopyHandsThePasswordThroughTheEnvironmentOnly) {
    const ServiceAccount account = service_account();
    ASSERT_EQ(renew_default_key(account), std::nullopt);
    // Blanks, a semicolon and a command substitution show that the password must travel as data
    // and is never interpreted.
    const std::string password = "s3cret pass;$(rm -rf /)";

    ASSERT_EQ(copy_public_key(account, "alice", "10.0.0.2", password), std::nullopt);

    const auto installs = json_lines(tmp_.path() / "installs.jsonl");
    ASSERT_EQ(installs.size(), 1u);
    const auto& install = installs[0].as_object();
    EXPECT_EQ(install.at("target"), "alice@10.0.0.2");
    EXPECT_EQ(install.at("password"), boost::json::string(password));
    // The recorded key has no trailing newline, while the file ends with one.
    EXPECT_EQ(std::string(install.at("key").as_string()) + "\n", read_file(public_key_file(account)));
    const auto& options = install.at("options").as_array();
    EXPECT_NE(std::find(options.begin(), options.end(), boost::json::value("StrictHostKeyChecking=accept-new")),
              options.end());
    // No logged command line may carry the password, only the install record of the fake copier.
    for (const auto& call : json_lines(tmp_.path() / "argv.jsonl")) {
        EXPECT_EQ(boost::json::serialize(call).find("s3cret"), std::string::npos) << call;
    }
}

TEST_F(MultinodeOnFakes, CopyRefusesOddNamesAndAddressesBeforeRunningAnything) {
    const ServiceAccount account = service_account();
    const struct {
        std::string login;
        std::string host;
    } refused[] = {
        {"-oProxyCommand=touch /tmp/x", "10.0.0.2"},
        {"alice bob", "10.0.0.2"},
        {"", "10.0.0.2"},
        {"root@10.0.0.9 alice", "10.0.0.2"},
        {"alice", "10.0.0.2 -oProxyCommand=x"},
        {"alice", "host.example"},
    };
    // Each pair is refused before any program runs: a leading hyphen, a blank, an empty name, an
    // embedded "@", an option after the host, or a host name instead of an address.
    for (const auto& c : refused) {
        const auto error = copy_public_key(account, c.login, c.host, "pw");
        ASSERT_TRUE(error.has_value()) << c.login << " @ " << c.host;
    }
    // Neither log file exists, so no fake was started.
    EXPECT_FALSE(fs::exists(tmp_.path() / "argv.jsonl"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "installs.jsonl"));
}

TEST_F(MultinodeOnFakes, FailedCopyIsReportedWithoutThePassword) {
    const ServiceAccount account = service_account();
    ASSERT_EQ(renew_default_key(account), std::nullopt);
    ScopedEnv refusing("RIGD_FAKE_SSH_COPY_ID", "fail");
    // A password equal to the host text shows that even an echo of it would be masked.
    const auto error = copy_public_key(account, "alice", "10.0.0.2", "10.0.0.2");
    ASSERT_TRUE(error.has_value());
    // The copier's own reason is kept in the error text.
    EXPECT_NE(error->find("Permission denied"), std::string::npos) << *error;
    EXPECT_EQ(error->find("10.0.0.2"), std::string::npos) << *error;
}

}  // namespace
}  // namespace rigd::multinode
