// The platform over Windows. The socket layer's start and stop steps are WSAStartup and
// WSACleanup; timeouts are DWORD milliseconds; a send on a closed link fails with an error, as
// Windows raises no signal for it. Windows has no open-file limit on sockets, no signal masks
// (Asio takes Ctrl-C through the C library's SIGINT, which runs on a thread of its own), no port
// shared among listeners, and a bound socket has its port from the bind on.

// The socket headers go before windows.h, which would otherwise take the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// After them.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failing.h"
#include "platform/platform.h"
#include "platform/read_to_end.h"

namespace rtusim::platform {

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

template <typename Char>
void overwrite_each(Char* text, std::basic_string_view<Char> secret) {
  if (text == nullptr || secret.empty()) return;
  const std::basic_string_view<Char> whole(text);
  for (auto at = whole.find(secret); at != whole.npos;
       at = whole.find(secret, at + secret.size())) {
    std::fill_n(text + at, secret.size(), Char('x'));
  }
}

// The C library took the argument vector from the ANSI command line, so the secret is in the
// ANSI code page; the wide command line holds the same characters in UTF-16.
std::wstring widened(std::string_view secret) {
  const int size = static_cast<int>(secret.size());
  std::wstring wide(
      static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, secret.data(), size, nullptr, 0)),
      L'\0');
  MultiByteToWideChar(CP_ACP, 0, secret.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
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
  if (take_failure(failing_call::open_socket) != 0) return no_socket;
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
  if (take_failure(failing_call::connect) != 0) return connect_start::failed;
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
  if (const int error = take_failure(failing_call::receive)) return {io_status::failed, 0, error};
  return result_of(recv(handle_of(socket), static_cast<char*>(buffer), size_of_one_call(size), 0));
}

io_result send_some(socket_handle socket, const void* data, std::size_t length) {
  if (const int error = take_failure(failing_call::send)) return {io_status::failed, 0, error};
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
  if (take_failure(failing_call::accept) != 0) return no_socket;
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

long raise_open_file_limit() {
  return -1;
}

int write_to_standard_output(const char* data, std::size_t size) {
  if (const int error = take_failure(failing_call::write)) return error;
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

std::optional<int> snapshot_signal() {
  return std::nullopt;
}

// The fleet's memory check reads MemAvailable's meaning, which Windows has no figure for.
std::optional<std::uint64_t> available_memory() {
  return std::nullopt;
}

// The times are in 100 ns units, the creation time since 1601-01-01 UTC; the open descriptors
// are the process's handles, Windows' nearest figure.
process_usage process_usage_now() {
  process_usage usage;
  const HANDLE self = GetCurrentProcess();
  const auto units = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    usage.cpu_seconds = static_cast<double>(units(kernel) + units(user)) / 1e7;
    constexpr std::uint64_t from_1601_to_1970 = 116444736000000000ULL;
    usage.start_time = static_cast<double>(units(created) - from_1601_to_1970) / 1e7;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    usage.resident_bytes = memory.WorkingSetSize;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) usage.open_descriptors = handles;
  return usage;
}

// Windows' SO_REUSEADDR would let another socket take the port from this one; a listener there
// gets its port back at once anyway, so it only asks to hold the port alone.
void reuse_address_alone(socket_handle socket) {
  const BOOL on = TRUE;
  setsockopt(handle_of(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

void ignore_broken_pipes() {}

bool allow_port_sharing(socket_handle) {
  return false;
}

void choose_port_at_connect(socket_handle) {}

// The C library's own descriptors, as its errno numbers are what error_text reads. Windows opens
// no directory as a file, nor waits in an open for a pipe's writer (the named pipe must be there,
// with an instance free); a directory is told by its attributes once the open has failed.
file_result read_regular_file(const char* path, std::size_t max_bytes, std::string& text) {
  if (const int error = take_failure(failing_call::open_file)) {
    return {file_status::not_opened, file_type::other, error};
  }
  int fd = -1;
  const int flags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
  if (const errno_t error = _sopen_s(&fd, path, flags, _SH_DENYNO, 0); error != 0) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {file_status::not_regular, file_type::directory, 0};
    }
    return {file_status::not_opened, file_type::other, error};
  }
  struct _stat64 info {};
  const auto kind = _fstat64(fd, &info) == 0 ? info.st_mode & _S_IFMT : 0;
  file_result result{file_status::not_regular, file_type::other, 0};
  if (kind == _S_IFCHR) result.type = file_type::character_device;
  if (kind == _S_IFIFO) result.type = file_type::fifo;
  if (kind == _S_IFREG && static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    result = {file_status::too_large, file_type::regular, 0};
  } else if (kind == _S_IFREG) {
    text.clear();
    text.reserve(static_cast<std::size_t>(info.st_size));
    const auto read_some = [fd](char* buffer, std::size_t size) {
      return static_cast<long>(_read(fd, buffer, static_cast<unsigned>(size)));
    };
    result = read_to_end(read_some, max_bytes, text);
  }
  _close(fd);
  return result;
}

// Other processes (Task Manager, wmic, Win32_Process) read the command line in the process's
// environment block, the buffer GetCommandLineW() returns; kernel32 keeps an ANSI copy of it,
// the one GetCommandLineA() returns. The process may write both; their lengths stay as they were.
// Finding the secret by its characters spares re-parsing Windows' quoting rules.
void hide_secret_argument(char* value) {
  const std::string secret(value);
  overwrite_each(GetCommandLineA(), std::string_view(secret));
  overwrite_each(GetCommandLineW(), std::wstring_view(widened(secret)));
  std::fill_n(value, secret.size(), 'x');
}

// A socket is a handle here, never a C library descriptor, and files are opened as handles too:
// nothing can take a closed standard stream's place, and a write to one fails and is reported.
void open_closed_standard_streams() {}

namespace {

// The C library's number for the Windows errors a file write meets.
int file_error_number(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

// The error of the first step that failed, closing the file in any case.
int write_and_close(HANDLE file, std::string_view text, bool to_disk) {
  if (const int error = take_failure(failing_call::replace)) {
    CloseHandle(file);
    return error;
  }
  DWORD error = 0;
  while (error == 0 && !text.empty()) {
    const DWORD chunk = text.size() < MAXDWORD ? static_cast<DWORD>(text.size()) : MAXDWORD;
    DWORD written = 0;
    if (WriteFile(file, text.data(), chunk, &written, nullptr)) {
      text.remove_prefix(written);
    } else {
      error = GetLastError();
    }
  }
  if (error == 0 && to_disk && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == 0) error = GetLastError();
  return error == 0 ? 0 : file_error_number(error);
}

}  // namespace

// A reader that holds the old file open without sharing its deletion makes the replacing fail,
// which leaves the old file.
int replace_file(const std::string& path, std::string_view text) {
  // Opening an existing file for writing changes nothing in it; a device (NUL, CON, a pipe) is
  // then written in place.
  const HANDLE existing =
      CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) return write_and_close(existing, text, false);
    CloseHandle(existing);
  }
  static std::atomic<unsigned> count{0};
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  while (file == INVALID_HANDLE_VALUE) {
    temporary =
        path + "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++count) + ".tmp";
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (const DWORD error = GetLastError();
        file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) {
      return file_error_number(error);
    }
  }
  int error = write_and_close(file, text, true);
  if (error == 0 && !MoveFileExA(temporary.c_str(), path.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = file_error_number(GetLastError());
  }
  if (error != 0) DeleteFileA(temporary.c_str());
  return error;
}

}  // namespace rtusim::platform

namespace rtusim::platform {

std::optional<std::pair<int, int>> local_port_range() {
  return std::nullopt;
}

std::string own_program_path() {
  return "";
}

// Worker processes are not supported on Windows: there, one starts a process per shard by hand.
long start_worker(const std::vector<std::string>&, const std::vector<std::string>&,
                  std::string& why) {
  why = "worker processes are not supported on Windows; start one process per shard with --shard";
  return -1;
}

void ask_worker_to_stop(long) {}

worker_end poll_worker(long) {
  return {.ended = true, .by_signal = false, .code = 1};
}

std::string worker_end_text(const worker_end& end) {
  return "exit status " + std::to_string(end.code);
}

}  // namespace rtusim::platform
