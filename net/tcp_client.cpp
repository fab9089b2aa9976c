#include "net/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace rtusim::net {

namespace {

// The host as an IPv4 address in network order, or INADDR_NONE when it names none.
in_addr_t resolve_ipv4(const char* host) {
  const in_addr_t dotted = inet_addr(host);
  if (dotted != INADDR_NONE) return dotted;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return INADDR_NONE;
  in_addr_t address = INADDR_NONE;
  if (found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in record{};
    std::memcpy(&record, found->ai_addr, sizeof record);
    address = record.sin_addr.s_addr;
  }
  freeaddrinfo(found);
  return address;
}

bool set_nonblocking(int socket, bool on) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  return fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Waits until a started connect is over, at most limit_ms (negative: without limit), and reads
// the socket's pending error: a refused connection also makes the socket writable.
bool wait_connected(int socket, int limit_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  for (;;) {
    int wait_ms = -1;
    if (limit_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd watched{socket, POLLOUT, 0};
    const int ready = poll(&watched, 1, wait_ms);
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return false;
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  return getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
}

bool connect_within(int socket, const sockaddr_in& server, int limit_ms) {
  const bool bounded = limit_ms >= 0;
  if (bounded && !set_nonblocking(socket, true)) return false;
  const auto* address = reinterpret_cast<const sockaddr*>(&server);
  if (connect(socket, address, sizeof server) != 0) {
    // An interrupted blocking connect goes on in the background, like a non-blocking one.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_connected(socket, limit_ms)) return false;
  }
  if (bounded) set_nonblocking(socket, false);
  return true;
}

void set_timeout(int socket, int option, int timeout_ms) {
  if (timeout_ms < 0) return;
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit);
}

}  // namespace

int tcp_connect(const char* host, int port, int connect_limit_ms, int receive_timeout_ms,
                int send_timeout_ms) {
  if (host == nullptr) return -1;
  const in_addr_t address = resolve_ipv4(host);
  if (address == INADDR_NONE) return -1;

  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return -1;

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  server.sin_addr.s_addr = address;
  if (!connect_within(socket, server, connect_limit_ms)) {
    close(socket);
    return -1;
  }
  set_timeout(socket, SO_RCVTIMEO, receive_timeout_ms);
  set_timeout(socket, SO_SNDTIMEO, send_timeout_ms);
  return socket;
}

int tcp_read(int socket, void* buffer, std::size_t size) {
  if (socket < 0 || buffer == nullptr) return -1;
  if (size > INT_MAX) size = INT_MAX;
  for (;;) {
    const ssize_t received = recv(socket, buffer, size, 0);
    if (received > 0) return static_cast<int>(received);
    if (received == 0) return tcp_closed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int tcp_receive(int socket, void* buffer, std::size_t size) {
  const int received = tcp_read(socket, buffer, size);
  if (received != tcp_closed) return received;
  std::fputs("connection closed by server.\n", stdout);
  std::fflush(stdout);
  return -1;
}

int tcp_send(int socket, const void* data, std::size_t length) {
  if (socket < 0 || data == nullptr || length > INT_MAX) return -1;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = send(socket, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;
    }
  }
  return static_cast<int>(length);
}

void tcp_close(int socket) {
  if (socket >= 0) close(socket);
}

}  // namespace rtusim::net
