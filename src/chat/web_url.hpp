#pragma once
// Where other machines reach the service: the address of the interface that carries traffic to the internet,
// and the port of the request's own URL.

#include <string>
#include <string_view>

namespace rigd::chat {

// The local address of the interface routing to a public internet address (a datagram socket is pointed at it;
// nothing is sent); "127.0.0.1" when the machine has no such route.
std::string outward_address();
// The port named by a Host header value ("host:port", "[v6]:port"), or 8080 when it names none.
long long port_of_host(std::string_view host);

}  // namespace rigd::chat
