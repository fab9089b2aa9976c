#pragma once

#include <string>

#include "platform/platform.h"

namespace rtusim::bench {

// Listens on host:port (a dotted IPv4 address; port 0 lets the system choose) with a non-blocking
// socket. Returns the socket or platform::no_socket.
platform::socket_handle tcp_listen(const char* host, int port, int backlog);

// The port a socket is bound to, or -1.
int tcp_local_port(platform::socket_handle socket);

// Accepts one waiting connection as a non-blocking socket and names its peer "address:port".
// Returns the socket, or platform::no_socket when none is waiting or the accept failed.
platform::socket_handle tcp_accept(platform::socket_handle listener, std::string& peer);

}  // namespace rtusim::bench
