#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace rtusim::net {

// Connects to host:port over IPv4 TCP. host is a dotted IPv4 address or a name resolved to IPv4;
// only the low 16 bits of port are used. A connect_limit_ms of 0 or more bounds the connection
// attempt; a negative one connects without a limit. A receive or send timeout of 0 or more is set
// on the socket (0 means none, as the socket layer takes it); a negative one leaves it unset.
// Returns the connected socket, in blocking mode, or platform::no_socket.
platform::socket_handle tcp_connect(const char* host, int port, int connect_limit_ms,
                                    int receive_timeout_ms, int send_timeout_ms);

// Receives up to size bytes. Returns the count read, 0 when no data came (the receive timeout
// passed, or a non-blocking socket has none), or -1 when the link ended. Then error tells how:
// 0 when the peer closed the link in order, else the platform's error number.
int tcp_receive(platform::socket_handle socket, void* buffer, std::size_t size, int& error);

// Sends all length bytes, continuing after partial and interrupted sends. Returns length, or -1
// when the bytes could not all be sent. A link closed by the peer is a failure, never a signal.
int tcp_send(platform::socket_handle socket, const void* data, std::size_t length);

// Closes the socket; platform::no_socket is ignored.
void tcp_close(platform::socket_handle socket);

}  // namespace rtusim::net
