#pragma once

#include <string>

#include "net/socket_layer.h"

namespace rtusim::net {

// Listens on host:port (a dotted IPv4 address; port 0 lets the system choose) with a non-blocking
// socket. Returns the socket or no_socket.
socket_handle tcp_listen(const char* host, int port, int backlog);

// The port a socket is bound to, or -1.
int tcp_local_port(socket_handle socket);

// Accepts one waiting connection as a non-blocking socket and names its peer "address:port".
// Returns the socket, or no_socket when none is waiting or the accept failed.
socket_handle tcp_accept(socket_handle listener, std::string& peer);

}  // namespace rtusim::net
