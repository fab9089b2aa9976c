#include "net/tcp_client.h"

#include <climits>
#include <cstdint>

namespace rtusim::net {

namespace {

bool connect_within(socket_handle socket, ipv4_address address, std::uint16_t port, int limit_ms) {
  const bool bounded = limit_ms >= 0;
  if (bounded && !set_nonblocking(socket, true)) return false;
  switch (start_connect(socket, address, port)) {
    case connect_start::connected:
      break;
    case connect_start::in_progress:
      if (!wait_connected(socket, limit_ms)) return false;
      break;
    case connect_start::failed:
      return false;
  }
  if (bounded) set_nonblocking(socket, false);
  return true;
}

}  // namespace

socket_handle tcp_connect(const char* host, int port, int connect_limit_ms, int receive_timeout_ms,
                          int send_timeout_ms) {
  if (host == nullptr) return no_socket;
  ipv4_address address = dotted_address(host);
  if (address == no_address) address = resolve_host_name(host);
  if (address == no_address) return no_socket;

  const socket_handle socket = open_tcp_socket();
  if (socket == no_socket) return no_socket;
  if (!connect_within(socket, address, static_cast<std::uint16_t>(port & 0xFFFF),
                      connect_limit_ms)) {
    close_socket(socket);
    return no_socket;
  }
  if (receive_timeout_ms >= 0) set_receive_timeout(socket, receive_timeout_ms);
  if (send_timeout_ms >= 0) set_send_timeout(socket, send_timeout_ms);
  return socket;
}

int tcp_receive(socket_handle socket, void* buffer, std::size_t size, int& error) {
  error = 0;
  if (socket == no_socket || buffer == nullptr) return -1;
  for (;;) {
    const io_result result = receive_some(socket, buffer, size < INT_MAX ? size : INT_MAX);
    switch (result.status) {
      case io_status::done:
        return static_cast<int>(result.count);
      case io_status::no_data:
        return 0;
      case io_status::interrupted:
        continue;
      case io_status::closed:
        return -1;
      case io_status::failed:
        error = result.error;
        return -1;
    }
  }
}

int tcp_send(socket_handle socket, const void* data, std::size_t length) {
  if (socket == no_socket || data == nullptr || length > INT_MAX) return -1;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < length) {
    const io_result result = send_some(socket, bytes + sent, length - sent);
    if (result.status == io_status::interrupted) continue;
    // A socket that takes nothing without saying why would leave this loop spinning.
    if (result.status != io_status::done || result.count == 0) return -1;
    sent += result.count;
  }
  return static_cast<int>(length);
}

void tcp_close(socket_handle socket) {
  close_socket(socket);
}

}  // namespace rtusim::net
