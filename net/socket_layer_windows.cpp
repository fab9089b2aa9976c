// The socket layer over the Windows socket interface. Its start and stop steps are WSAStartup and
// WSACleanup; timeouts are DWORD milliseconds; a send on a closed link fails with an error, as
// Windows raises no signal for it.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "net/socket_layer.h"

namespace rtusim::net {

namespace {

SOCKET handle_of(socket_handle socket) {
  return static_cast<SOCKET>(socket);
}

socket_handle handle_from(SOCKET socket) {
  return socket == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(socket);
}

sockaddr_in address_record(ipv4_address address, std::uint16_t port) {
  sockaddr_in record{};
  record.sin_family = AF_INET;
  record.sin_port = htons(port);
  record.sin_addr.s_addr = address;
  return record;
}

void set_timeout(socket_handle socket, int option, int timeout_ms) {
  const DWORD limit = static_cast<DWORD>(timeout_ms);
  setsockopt(handle_of(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&limit),
             sizeof limit);
}

int size_of_one_call(std::size_t size) {
  return static_cast<int>(size < INT_MAX ? size : INT_MAX);
}

io_result result_of(int n) {
  if (n > 0) return {io_status::done, static_cast<std::size_t>(n), 0};
  if (n == 0) return {io_status::closed, 0, 0};
  const int error = WSAGetLastError();
  if (error == WSAEINTR) return {io_status::interrupted, 0, error};
  // A receive whose SO_RCVTIMEO passed reports WSAETIMEDOUT; a non-blocking socket without data
  // reports WSAEWOULDBLOCK (10035).
  if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) return {io_status::no_data, 0, error};
  return {io_status::failed, 0, error};
}

}  // namespace

void start_socket_layer() {
  WSADATA data{};
  WSAStartup(MAKEWORD(1, 1), &data);
}

void stop_socket_layer() {
  WSACleanup();
}

socket_handle open_tcp_socket() {
  return handle_from(::socket(AF_INET, SOCK_STREAM, 0));
}

void close_socket(socket_handle socket) {
  if (socket != no_socket) closesocket(handle_of(socket));
}

bool set_nonblocking(socket_handle socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(handle_of(socket), static_cast<long>(FIONBIO), &mode) == 0;
}

connect_start start_connect(socket_handle socket, ipv4_address address, std::uint16_t port) {
  const sockaddr_in server = address_record(address, port);
  if (connect(handle_of(socket), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    return connect_start::connected;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK ? connect_start::in_progress : connect_start::failed;
}

bool wait_connected(socket_handle socket, int limit_ms) {
  // Windows reports a failed attempt in the exception set, not as writable: watching that set too
  // makes a refused connect fail at once instead of at the limit. One socket is far within
  // FD_SETSIZE, and select here takes no descriptor count.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(handle_of(socket), &writable);
  FD_SET(handle_of(socket), &failed);
  timeval limit{};
  limit.tv_sec = limit_ms / 1000;
  limit.tv_usec = (limit_ms % 1000) * 1000;
  if (select(0, nullptr, &writable, &failed, limit_ms < 0 ? nullptr : &limit) <= 0) return false;
  if (FD_ISSET(handle_of(socket), &failed)) return false;
  int pending = 0;
  int size = sizeof pending;
  return getsockopt(handle_of(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                    &size) == 0 &&
         pending == 0;
}

void set_receive_timeout(socket_handle socket, int timeout_ms) {
  set_timeout(socket, SO_RCVTIMEO, timeout_ms);
}

void set_send_timeout(socket_handle socket, int timeout_ms) {
  set_timeout(socket, SO_SNDTIMEO, timeout_ms);
}

io_result receive_some(socket_handle socket, void* buffer, std::size_t size) {
  return result_of(recv(handle_of(socket), static_cast<char*>(buffer), size_of_one_call(size), 0));
}

io_result send_some(socket_handle socket, const void* data, std::size_t length) {
  const int n =
      send(handle_of(socket), static_cast<const char*>(data), size_of_one_call(length), 0);
  // send never returns 0 for a non-empty buffer, so 0 here is an empty one, not a close.
  return n == 0 ? io_result{io_status::done, 0, 0} : result_of(n);
}

socket_handle listen_tcp(ipv4_address address, std::uint16_t port, int backlog) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener == INVALID_SOCKET) return no_socket;
  // Windows binds a port whose old connections wait out their close without SO_REUSEADDR, which
  // here would let another socket take the port over; exclusive use forbids that.
  const BOOL exclusive = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  const sockaddr_in record = address_record(address, port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&record), sizeof record) != 0 ||
      listen(listener, backlog) != 0 || !set_nonblocking(handle_from(listener), true)) {
    closesocket(listener);
    return no_socket;
  }
  return handle_from(listener);
}

socket_handle accept_tcp(socket_handle listener, ipv4_address& peer, std::uint16_t& peer_port) {
  sockaddr_in record{};
  int size = sizeof record;
  const SOCKET accepted = accept(handle_of(listener), reinterpret_cast<sockaddr*>(&record), &size);
  if (accepted == INVALID_SOCKET) return no_socket;
  if (!set_nonblocking(handle_from(accepted), true)) {
    closesocket(accepted);
    return no_socket;
  }
  peer = record.sin_addr.s_addr;
  peer_port = ntohs(record.sin_port);
  return handle_from(accepted);
}

int local_port(socket_handle socket) {
  sockaddr_in record{};
  int size = sizeof record;
  if (getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&record), &size) != 0) return -1;
  return ntohs(record.sin_port);
}

}  // namespace rtusim::net
