#pragma once
// The listener side of node discovery: every running service answers discovery requests on UDP 37020 with a
// report of its own telemetry, and acts on the requests of the master that sent them (key renewal and
// exchange for "rebuild", freeing the training's master port for "reset_port"). One request at a time, on a
// thread of its own; requests that arrive meanwhile wait in the socket's buffer.

#include <string>

#include "common/settings.hpp"
#include "multinode/protocol.hpp"
#include "multinode/udp_socket.hpp"

namespace rigd::multinode {

// The TCP port a multi-node training's master listens on; "reset_port" frees it on every machine.
inline constexpr unsigned short kTrainingMasterPort = 8891;

// Starts the listener thread; it runs for the life of the process. A port already taken ends only the
// thread, with the error printed.
void start_discovery_listener(const Settings& settings);

// The thread's body: binds UDP 37020 and handles one request after the other. Returns only when the port
// cannot be bound.
void listen(const Settings& settings);

// Receives and handles one request on the listener's socket: acts on it when its sender is the master it
// names, and answers with a fresh report (before the key work for "rebuild", after the action otherwise).
// Malformed datagrams get no answer.
void listen_master(UdpSocket& socket, const Settings& settings);

// What a request does on this machine besides the report. `local_address` is this machine's own address.
void act_on_request(const DiscoveryRequest& request, const std::string& source_address,
                    const std::string& local_address);

// Kills every process that `lsof -i TCP:<port>` lists as holding the port ("Killing PID: <pid>").
void free_tcp_port(unsigned short port);

}  // namespace rigd::multinode
