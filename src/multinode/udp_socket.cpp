/*
 * Wraps one IPv4 UDP file descriptor that belongs to a move-only object. bind_any creates the
 * descriptor and configures it, receive waits on it with poll against a fixed deadline, and
 * send_to addresses datagrams by dotted text. Errors come back through an error code instead of
 * exceptions. The destructor and move assignment close the descriptor the object holds.
 */
#include "multinode/udp_socket.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace rigd::multinode {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

UdpSocket UdpSocket::bind_any(std::uint16_t port, std::error_code& ec) {
    ec.clear();
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec by programs this process
    // starts.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return {};
    }
    // Wrapping the descriptor at once means each early return below closes it through the
    // destructor.
    UdpSocket socket(fd);
    const int on = 1;
    // Broadcast permission is needed so that send_to may target 255.255.255.255.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ec = last_error();
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ec = last_error();
        return {};
    }
    return socket;
}

// The source is left holding -1, so only one of the two objects ever closes the descriptor.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Datagram> UdpSocket::receive(std::size_t max_bytes, std::optional<std::chrono::milliseconds> timeout,
                                           std::error_code& ec) {
    ec.clear();
    // The deadline is fixed once, so retries after EINTR or EAGAIN do not extend the total wait.
    // For example, with 3000 ms and an interruption at 1200 ms, the next poll waits about 1800 ms.
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
    while (true) {
        int wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remaining time is rounded down, so less than one millisecond left counts as
            // expired. A timeout returns nothing with the error code still clear.
            if (left.count() <= 0) return std::nullopt;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait_ms);
        if (polled < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            return std::nullopt;
        }
        if (polled == 0) return std::nullopt;

        std::vector<char> buffer(max_bytes);
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        // MSG_DONTWAIT means that if the datagram is gone after poll, the read gets EAGAIN and the
        // loop polls again instead of blocking past the deadline.
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&source), &source_length);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            ec = last_error();
            return std::nullopt;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
        // got is never more than max_bytes, because the kernel drops the rest of a longer
        // datagram.
        return Datagram{std::string(buffer.data(), static_cast<std::size_t>(got)), text, ntohs(source.sin_port)};
    }
}

void UdpSocket::send_to(std::string_view data, const std::string& address, std::uint16_t port, std::error_code& ec) {
    ec.clear();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // Anything inet_pton cannot read as dotted IPv4, such as a host name, yields invalid_argument
    // and nothing is sent.
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
        ec = last_error();
    }
}

}  // namespace rigd::multinode
