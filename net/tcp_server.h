#pragma once

#include <cstdint>
#include <string>

namespace rtusim::net {

// Listens on host:port (a dotted IPv4 address; port 0 lets the system choose) with a non-blocking
// socket. Returns the socket or -1.
int tcp_listen(const char* host, int port, int backlog);

// The port a socket is bound to, or -1.
int tcp_local_port(int socket);

// Accepts one waiting connection as a non-blocking socket and names its peer "address:port".
// Returns the socket, or -1 when none is waiting or the accept failed.
int tcp_accept(int listener, std::string& peer);

}  // namespace rtusim::net
