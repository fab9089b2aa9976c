#pragma once

// Everything the connection code takes from the platform's socket layer. One source file per
// platform implements it; nothing else includes a platform header or reads a platform error.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtusim::net {

// A socket of the platform, wide enough for a Windows SOCKET; no_socket means none.
using socket_handle = std::intptr_t;
inline constexpr socket_handle no_socket = -1;

// The socket layer's start (asking for version 1.1) and stop, where the platform has them.
void start_socket_layer();
void stop_socket_layer();

// An IPv4 address in network byte order; all ones (255.255.255.255) stands for none.
using ipv4_address = std::uint32_t;
inline constexpr ipv4_address no_address = 0xFFFFFFFF;

// The address a dotted text stands for, read as inet_addr reads it, or no_address.
ipv4_address dotted_address(const char* text);

// The first IPv4 address of a host name, or no_address.
ipv4_address resolve_host_name(const char* name);

// The address of a text in strict dotted decimal form (four numbers); false for any other text.
bool parse_dotted_quad(const char* text, ipv4_address& address);

// The address in dotted decimal form.
std::string address_text(ipv4_address address);

// A new IPv4 stream socket, or no_socket.
socket_handle open_tcp_socket();
void close_socket(socket_handle socket);
bool set_nonblocking(socket_handle socket, bool on);

enum class connect_start { connected, in_progress, failed };

connect_start start_connect(socket_handle socket, ipv4_address address, std::uint16_t port);

// Waits until a started connect is over, at most limit_ms (negative: without limit). True once
// the socket is connected; a refused attempt, which also ends the wait, gives false.
bool wait_connected(socket_handle socket, int limit_ms);

// Receive and send timeouts in milliseconds; 0 means none.
void set_receive_timeout(socket_handle socket, int timeout_ms);
void set_send_timeout(socket_handle socket, int timeout_ms);

enum class io_status {
  done,         // count bytes moved
  closed,       // the peer closed the link in order (receive only)
  no_data,      // the receive timeout passed, or a non-blocking socket had nothing to move
  interrupted,  // a signal came first; try again
  failed,       // error holds the platform's error number
};

struct io_result {
  io_status status = io_status::failed;
  std::size_t count = 0;
  int error = 0;
};

// One receive of up to size bytes.
io_result receive_some(socket_handle socket, void* buffer, std::size_t size);

// One send of up to length bytes. A link closed by the peer is a failure, never a signal.
io_result send_some(socket_handle socket, const void* data, std::size_t length);

// A non-blocking socket listening on address:port (port 0: one of the system's choosing).
socket_handle listen_tcp(ipv4_address address, std::uint16_t port, int backlog);

// One waiting connection as a non-blocking socket, with its peer's address and port, or no_socket.
socket_handle accept_tcp(socket_handle listener, ipv4_address& peer, std::uint16_t& peer_port);

// The port a socket is bound to, or -1.
int local_port(socket_handle socket);

}  // namespace rtusim::net
