// What the companion programs take from Windows beyond Asio. Windows has no open-file limit on
// sockets, no signal masks (Asio takes Ctrl-C through the C library's SIGINT, which runs on a
// thread of its own), no signal for a write to a closed link, no port shared among listeners, and
// a bound socket has its port from the bind on.

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "tools/common/host.h"

namespace rtusim::tools {

long raise_open_file_limit() {
  return -1;
}

int write_to_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned chunk = size < INT_MAX ? static_cast<unsigned>(size) : INT_MAX;
    // Standard output is in text mode: each line end goes out as "\r\n", as a console shows it.
    const int written = _write(1, data, chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

std::string error_text(int error) {
  return std::strerror(error);
}

bool standard_error_is_terminal() {
  return _isatty(2) != 0;
}

void allow_escape_sequences_on_standard_error() {
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode) != 0) {
    SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

void block_stop_signals() {}

void allow_stop_signals() {}

void ignore_broken_pipes() {}

bool allow_port_sharing(net::socket_handle) {
  return false;
}

void choose_port_at_connect(net::socket_handle) {}

}  // namespace rtusim::tools
