/*
 * Makes blocking TCP connections and moves bytes over them through the platform calls. tcp_connect
 * finds the address, opens a socket and hands it out only once connected; tcp_receive and tcp_send
 * then turn each io_status into an int, retrying interrupted calls. Nothing is kept between calls,
 * so the caller owns the handle until tcp_close.
 */
#include "net/tcp_client.h"

#include <climits>
#include <cstdint>

namespace rtusim::net {

namespace {

bool connect_within(platform::socket_handle socket, platform::ipv4_address address,
                    std::uint16_t port, int limit_ms) {
  // The limit needs a non-blocking socket: a blocking connect would return only once the attempt
  // was over, leaving wait_connected nothing to bound.
  const bool bounded = limit_ms >= 0;
  if (bounded && !platform::set_nonblocking(socket, true)) return false;
  switch (platform::start_connect(socket, address, port)) {
    case platform::connect_start::connected:
      break;
    // Also reached without a limit, when a signal interrupts a blocking connect; the negative
    // limit_ms then waits until the attempt ends.
    case platform::connect_start::in_progress:
      if (!platform::wait_connected(socket, limit_ms)) return false;
      break;
    case platform::connect_start::failed:
      return false;
  }
  if (bounded) platform::set_nonblocking(socket, false);
  return true;
}

}  // namespace

platform::socket_handle tcp_connect(const char* host, int port, int connect_limit_ms,
                                    int receive_timeout_ms, int send_timeout_ms) {
  if (host == nullptr) return platform::no_socket;
  platform::ipv4_address address = platform::dotted_address(host);
  if (address == platform::no_address) address = platform::resolve_host_name(host);
  if (address == platform::no_address) return platform::no_socket;

  const platform::socket_handle socket = platform::open_tcp_socket();
  if (socket == platform::no_socket) return platform::no_socket;
  // The mask wraps larger ports: 66038 (65536 + 502) connects to 502.
  if (!connect_within(socket, address, static_cast<std::uint16_t>(port & 0xFFFF),
                      connect_limit_ms)) {
    // The caller never sees this handle, so it would leak if left open.
    platform::close_socket(socket);
    return platform::no_socket;
  }
  if (receive_timeout_ms >= 0) platform::set_receive_timeout(socket, receive_timeout_ms);
  if (send_timeout_ms >= 0) platform::set_send_timeout(socket, send_timeout_ms);
  return socket;
}

int tcp_receive(platform::socket_handle socket, void* buffer, std::size_t size, int& error) {
  error = 0;
  if (socket == platform::no_socket || buffer == nullptr) return -1;
  for (;;) {
    // Capped so that the count fits the int returned.
    const platform::io_result result =
        platform::receive_some(socket, buffer, size < INT_MAX ? size : INT_MAX);
    switch (result.status) {
      case platform::io_status::done:
        return static_cast<int>(result.count);
      case platform::io_status::no_data:
        return 0;
      case platform::io_status::interrupted:
        continue;
      case platform::io_status::closed:
        return -1;
      case platform::io_status::failed:
        error = result.error;
        return -1;
    }
  }
}

int tcp_send(platform::socket_handle socket, const void* data, std::size_t length) {
  if (socket == platform::no_socket || data == nullptr || length > INT_MAX) return -1;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < length) {
    // After 4 of 10 bytes, the next call starts at bytes + 4 and asks for 6.
    const platform::io_result result = platform::send_some(socket, bytes + sent, length - sent);
    if (result.status == platform::io_status::interrupted) continue;
    // A socket that takes nothing without saying why would leave this loop spinning.
    if (result.status != platform::io_status::done || result.count == 0) return -1;
    sent += result.count;
  }
  return static_cast<int>(length);
}

void tcp_close(platform::socket_handle socket) {
  platform::close_socket(socket);
}

}  // namespace rtusim::net
