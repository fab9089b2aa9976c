#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtusim::test {

// A socket that closes itself. Sockets made here are closed on exec, so that a program a test
// starts holds none of the test's own.
class owned_socket {
 public:
  owned_socket() = default;
  // Takes a descriptor, or a socket handle of the connection code, which holds one.
  explicit owned_socket(std::intptr_t fd) : fd_(static_cast<int>(fd)) {}
  owned_socket(owned_socket&& other) noexcept : fd_(other.release()) {}
  owned_socket& operator=(owned_socket&& other) noexcept;
  ~owned_socket();
  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A listener on 127.0.0.1, on the port given or, with 0, one of the system's choosing; a port that
// a listener closed a moment ago may be taken again.
struct loopback_listener {
  owned_socket socket;
  std::uint16_t port = 0;
};

loopback_listener listen_on_loopback(int backlog = 16, std::uint16_t port = 0);

// The first of two ports in a row that were both free a moment ago (where a program listens on
// consecutive ports); 0 when none were found.
std::uint16_t free_port_pair();

// Accepts one connection, waiting at most timeout_ms; an empty socket when none came.
owned_socket accept_within(const loopback_listener& listener, int timeout_ms);

// A connection to 127.0.0.1:port; an empty socket when none could be made.
owned_socket connect_to_loopback(std::uint16_t port);

// Both ends of one loopback TCP connection.
struct connection_pair {
  owned_socket client;
  owned_socket server;
};

connection_pair connect_pair();

// Sets the receive timeout of the socket.
void set_receive_timeout(int fd, int timeout_ms);

// The receive or send timeout set on the socket, in milliseconds; 0 when none is set.
int receive_timeout_ms_of(int fd);
int send_timeout_ms_of(int fd);

// The platform's error number for a link that the peer reset.
extern const int connection_reset_error;

// True when the tests run as a Windows program under Wine, whose sockets differ from Windows' in a
// few known ways.
bool under_wine();

// Reads exactly count bytes, waiting at most timeout_ms in all; fewer when the time passed or the
// peer closed the link.
std::vector<std::uint8_t> read_exactly(int fd, std::size_t count, int timeout_ms);

// Reads until the peer closes the link or timeout_ms passes.
std::vector<std::uint8_t> read_until_closed(int fd, int timeout_ms);

// True when nothing arrives (and the link stays open) for wait_ms.
bool stays_silent(int fd, int wait_ms);

void write_all(int fd, const std::vector<std::uint8_t>& bytes);

// Closes the socket with a reset instead of an orderly close.
void reset_connection(owned_socket& socket);

std::vector<std::uint8_t> bytes_of(const std::string& text);

}  // namespace rtusim::test
