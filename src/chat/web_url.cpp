/*
 * Finds the address and port other machines can use to reach the service. outward_address asks the
 * kernel which local interface routes to a public address, and port_of_host takes the port from a
 * Host header value.
 */
#include "chat/web_url.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>

namespace rigd::chat {
namespace asio = boost::asio;

namespace {

// Any routable address outside local networks will do; the route to it is what counts.
constexpr const char* kPublicAddress = "8.8.8.8";
// Also the fallback of port_of_host for any Host value that names no valid port.
constexpr long long kDefaultPort = 8080;

}  // namespace

std::string outward_address() {
    asio::io_context context;
    asio::ip::udp::socket socket(context);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.connect({asio::ip::make_address(kPublicAddress), 80}, ec);
    if (ec) return "127.0.0.1";
    const auto local = socket.local_endpoint(ec);
    return ec ? "127.0.0.1" : local.address().to_string();
}

long long port_of_host(std::string_view host) {
    const std::size_t bracket = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    // A colon before the closing bracket belongs to an IPv6 address: "[::1]" gives 8080 and
    // "[::1]:9000" gives 9000.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return kDefaultPort;
    long long port = 0;
    const std::string_view digits = host.substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Trailing text and empty digits are rejected, so "host:80x" and "host:" both give 8080.
    if (error != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) return kDefaultPort;
    return port;
}

}  // namespace rigd::chat
