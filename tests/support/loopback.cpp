#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace rtusim::test {

owned_socket& owned_socket::operator=(owned_socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

owned_socket::~owned_socket() {
  reset();
}

int owned_socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void owned_socket::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

using clock = std::chrono::steady_clock;

int milliseconds_left(clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket to become readable before the deadline.
bool readable_before(int fd, clock::time_point deadline) {
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

loopback_listener listen_on_loopback(int backlog, std::uint16_t port) {
  owned_socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(port);
  const int reuse = 1;
  if (socket.get() < 0 ||
      setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback: " + std::string(std::strerror(errno)));
  }
  socklen_t size = sizeof address;
  getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return {std::move(socket), ntohs(address.sin_port)};
}

owned_socket accept_within(const loopback_listener& listener, int timeout_ms) {
  if (!readable_before(listener.socket.get(),
                       clock::now() + std::chrono::milliseconds(timeout_ms))) {
    return owned_socket();
  }
  return owned_socket(accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

connection_pair connect_pair() {
  const loopback_listener listener = listen_on_loopback();
  owned_socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(listener.port);
  if (connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect on loopback");
  }
  return {std::move(client), accept_within(listener, 1000)};
}

void set_receive_timeout(int fd, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::vector<std::uint8_t> read_exactly(int fd, std::size_t count, int timeout_ms) {
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::uint8_t> bytes(count);
  std::size_t got = 0;
  while (got < count && readable_before(fd, deadline)) {
    const ssize_t n = recv(fd, bytes.data() + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::vector<std::uint8_t> read_until_closed(int fd, int timeout_ms) {
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (readable_before(fd, deadline)) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

bool stays_silent(int fd, int wait_ms) {
  return !readable_before(fd, clock::now() + std::chrono::milliseconds(wait_ms));
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the peer");
    sent += static_cast<std::size_t>(n);
  }
}

void reset_connection(owned_socket& socket) {
  linger abort_on_close{1, 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  socket.reset();
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace rtusim::test
