#pragma once
// A plain blocking IPv4 UDP socket for the discovery listener and the scanner, which both wait on their
// socket from a thread of their own. Closed when the object goes.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rigd::multinode {

struct Datagram {
    std::string data;  // at most the buffer size asked for; a longer datagram is cut there
    std::string source_address;  // dotted IPv4
    std::uint16_t source_port = 0;
};

class UdpSocket {
public:
    // Bound to every local address on `port`, broadcasting allowed. Errors name the port.
    static UdpSocket bind_any(std::uint16_t port, std::error_code& ec);

    UdpSocket() = default;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    bool is_open() const { return fd_ >= 0; }

    // The next datagram, waiting at most `timeout` (for ever without one); nothing when the time ran out.
    // Other failures set `ec`.
    std::optional<Datagram> receive(std::size_t max_bytes, std::optional<std::chrono::milliseconds> timeout,
                                    std::error_code& ec);
    void send_to(std::string_view data, const std::string& address, std::uint16_t port, std::error_code& ec);

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace rigd::multinode
