/*
 * Checks two helpers for the chat's web address: the port taken from a Host header value, and this
 * machine's outward address, which must parse as IPv4.
 */
#include "chat/web_url.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace rigd::chat {
namespace {

// A missing, empty, over-large or non-numeric port gives 8080; a colon inside IPv6 brackets is no
// port.
TEST(ChatWebUrl, PortComesFromTheHostHeaderOrIs8080) {
    const struct {
        const char* host;
        long long port;
    } cases[] = {
        {"192.168.1.5:8000", 8000}, {"localhost", 8080}, {"[::1]:9001", 9001}, {"[fe80::1]", 8080},
        {"example.com:", 8080},     {"host:99999", 8080}, {"host:80x", 8080},  {"", 8080},
    };
    for (const auto& c : cases) EXPECT_EQ(port_of_host(c.host), c.port) << c.host;
}

TEST(ChatWebUrl, OutwardAddressIsAnAddressOfThisMachine) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(outward_address(), ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(address.is_v4());
}

}  // namespace
}  // namespace rigd::chat
