#include "support/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace rtusim::test {

// The few calls that differ between POSIX and Windows sockets; the rest of this file is the same.
namespace {

#ifdef _WIN32
// Windows sockets work only after WSAStartup: the tests hold the layer started for the whole run.
const bool socket_layer_started = [] {
  WSADATA data{};
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

// Windows has neither flag; zero leaves the shared socket and send calls unchanged.
constexpr int close_on_exec = 0;
constexpr int no_signal = 0;

int platform_error() {
  return WSAGetLastError();
}

int size_of_one_call(std::size_t size) {
  // Windows takes the length as an int, so a larger size is cut to INT_MAX and the callers' loops
  // move the rest.
  return static_cast<int>(size < INT_MAX ? size : INT_MAX);
}

void close_fd(int fd) {
  closesocket(static_cast<SOCKET>(fd));
}

int poll_one(int fd, short events, int timeout_ms) {
  WSAPOLLFD watched{static_cast<SOCKET>(fd), events, 0};
  return WSAPoll(&watched, 1, timeout_ms);
}

int accept_one(int listener) {
  const SOCKET accepted = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  // Maps the Windows failure value to the -1 that owned_socket holds as empty.
  return accepted == INVALID_SOCKET ? -1 : static_cast<int>(accepted);
}

void set_timeout(int fd, int option, int timeout_ms) {
  // Windows takes a socket timeout as a DWORD of milliseconds, not as a timeval.
  const DWORD limit = static_cast<DWORD>(timeout_ms);
  setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&limit),
             sizeof limit);
}

int timeout_of(int fd, int option) {
  DWORD limit = 0;
  int size = sizeof limit;
  getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, option, reinterpret_cast<char*>(&limit), &size);
  return static_cast<int>(limit);
}
#else
constexpr int close_on_exec = SOCK_CLOEXEC;
// Makes a send to a closed peer fail with an error instead of raising SIGPIPE, which would end the
// test program.
constexpr int no_signal = MSG_NOSIGNAL;

int platform_error() {
  return errno;
}

std::size_t size_of_one_call(std::size_t size) {
  return size;
}

void close_fd(int fd) {
  close(fd);
}

int poll_one(int fd, short events, int timeout_ms) {
  pollfd watched{fd, events, 0};
  return poll(&watched, 1, timeout_ms);
}

int accept_one(int listener) {
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void set_timeout(int fd, int option, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  // The remainder below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us.
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

int timeout_of(int fd, int option) {
  timeval limit{};
  socklen_t size = sizeof limit;
  getsockopt(fd, SOL_SOCKET, option, &limit, &size);
  return static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
}
#endif

}  // namespace

#ifdef _WIN32
const int connection_reset_error = WSAECONNRESET;

bool under_wine() {
  // Wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
const int connection_reset_error = ECONNRESET;

bool under_wine() {
  return false;
}
#endif

owned_socket& owned_socket::operator=(owned_socket&& other) noexcept {
  // Without this check, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

owned_socket::~owned_socket() {
  reset();
}

// Hands the descriptor to the caller, who must close it from then on.
int owned_socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void owned_socket::reset() {
  if (fd_ >= 0) close_fd(fd_);
  // Marks the socket empty, so that a later reset or the destructor does not close the same number
  // again, which may by then belong to another socket.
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
  // Rounds up, so 0.4 ms left still waits 1 ms instead of polling with zero in a busy loop. A
  // deadline already past gives 0, since a negative timeout would make poll wait without end.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket to become readable before the deadline.
bool readable_before(int fd, clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each turn, so an interrupted wait does not extend the
    // deadline.
    const int ready = poll_one(fd, POLLIN, milliseconds_left(deadline));
    // A link that was closed or reset counts as ready too; the following recv tells which it is.
    if (ready > 0) return true;
    if (ready == 0 || platform_error() != EINTR) return false;
  }
}

}  // namespace

loopback_listener listen_on_loopback(int backlog, std::uint16_t port) {
  owned_socket socket(::socket(AF_INET, SOCK_STREAM | close_on_exec, 0));
  sockaddr_in address = loopback_address(port);
  const int reuse = 1;
  if (socket.get() < 0 ||
      setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                 sizeof reuse) != 0 ||
      bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback: " + std::to_string(platform_error()));
  }
  // With port 0 the system chooses the port at bind, so the real number has to be read back.
  socklen_t size = sizeof address;
  getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return {std::move(socket), ntohs(address.sin_port)};
}

std::uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const loopback_listener first = listen_on_loopback();
    if (first.port >= 65535) continue;
    try {
      listen_on_loopback(16, static_cast<std::uint16_t>(first.port + 1));
      return first.port;
    } catch (const std::exception&) {
      // The port after it is taken: another pair.
    }
  }
  return 0;
}

owned_socket accept_within(const loopback_listener& listener, int timeout_ms) {
  if (!readable_before(listener.socket.get(),
                       clock::now() + std::chrono::milliseconds(timeout_ms))) {
    return owned_socket();
  }
  return owned_socket(accept_one(listener.socket.get()));
}

owned_socket connect_to_loopback(std::uint16_t port) {
  owned_socket client(::socket(AF_INET, SOCK_STREAM | close_on_exec, 0));
  const sockaddr_in address = loopback_address(port);
  if (connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    client.reset();
  }
  return client;
}

connection_pair connect_pair() {
  const loopback_listener listener = listen_on_loopback();
  owned_socket client = connect_to_loopback(listener.port);
  if (client.get() < 0) throw std::runtime_error("cannot connect on loopback");
  return {std::move(client), accept_within(listener, 1000)};
}

void set_receive_timeout(int fd, int timeout_ms) {
  set_timeout(fd, SO_RCVTIMEO, timeout_ms);
}

int receive_timeout_ms_of(int fd) {
  return timeout_of(fd, SO_RCVTIMEO);
}

int send_timeout_ms_of(int fd) {
  return timeout_of(fd, SO_SNDTIMEO);
}

std::vector<std::uint8_t> read_exactly(int fd, std::size_t count, int timeout_ms) {
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::uint8_t> bytes(count);
  std::size_t got = 0;
  // One deadline covers the whole read, however many parts the bytes come in.
  while (got < count && readable_before(fd, deadline)) {
    const auto n =
        recv(fd, reinterpret_cast<char*>(bytes.data() + got), size_of_one_call(count - got), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the part never filled: with 10 bytes asked for and 6 received, 6 remain.
  bytes.resize(got);
  return bytes;
}

std::vector<std::uint8_t> read_until_closed(int fd, int timeout_ms) {
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (readable_before(fd, deadline)) {
    const auto n = recv(fd, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
    // Zero means an orderly close and a negative result an error; both end the read and keep the
    // bytes so far.
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

bool stays_silent(int fd, int wait_ms) {
  // A close by the peer also makes the socket readable, so it counts as breaking the silence.
  return !readable_before(fd, clock::now() + std::chrono::milliseconds(wait_ms));
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = send(fd, reinterpret_cast<const char*>(bytes.data() + sent),
                        size_of_one_call(bytes.size() - sent), no_signal);
    // An interrupted send has taken no bytes, so the same part is tried again.
    if (n < 0 && platform_error() == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the peer");
    // A send may take only part of the bytes; the next turn goes on from there.
    sent += static_cast<std::size_t>(n);
  }
}

void reset_connection(owned_socket& socket) {
  // Lingering switched on with a time of zero makes the close drop unsent data and send a reset.
  // It must be set before the socket is closed below.
  linger abort_on_close{1, 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
             sizeof abort_on_close);
  socket.reset();
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace rtusim::test
