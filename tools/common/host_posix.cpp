/*
 * Implements the host functions with POSIX calls, most of them a single system call. Signal masks
 * belong to threads and are inherited, so block_stop_signals has to run before the threads it is
 * to cover are started. The two socket options have to be set before the socket is bound.
 */
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/common/host.h"

namespace rtusim::tools {

namespace {

// Changes only SIGINT and SIGTERM in the calling thread's mask; how says whether they are added or
// removed.
void set_stop_signals(int how) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(how, &signals, nullptr);
}

}  // namespace

long raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read again because setrlimit may be refused; the result is then the old limit, still in
    // force.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

int write_to_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A pipe or terminal may take only part; the next turn goes on from the first unwritten byte.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

std::string error_text(int error) {
  return std::strerror(error);
}

bool standard_error_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

void allow_escape_sequences_on_standard_error() {}

void block_stop_signals() {
  set_stop_signals(SIG_BLOCK);
}

void allow_stop_signals() {
  set_stop_signals(SIG_UNBLOCK);
}

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

bool allow_port_sharing(net::socket_handle socket) {
#ifdef SO_REUSEPORT
  const int on = 1;
  // Each socket that shares the port needs the option, the first one included.
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
#else
  (void)socket;
  return false;
#endif
}

void choose_port_at_connect(net::socket_handle socket) {
#ifdef IP_BIND_ADDRESS_NO_PORT
  const int on = 1;
  // The result is ignored: when the kernel refuses, the port is simply chosen at the bind.
  setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#else
  (void)socket;
#endif
}

}  // namespace rtusim::tools
