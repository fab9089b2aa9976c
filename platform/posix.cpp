// The platform over POSIX. Sockets have no start or stop step; poll stands in for select, which
// cannot watch descriptors at or above FD_SETSIZE, and fcntl for the FIONBIO switch.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/failing.h"
#include "platform/platform.h"
#include "platform/read_to_end.h"

extern char** environ;

namespace rtusim::platform {

namespace {

// Writes all the bytes, again after a signal or a partial write; 0 or the error number.
int write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int fd_of(socket_handle socket) {
  return static_cast<int>(socket);
}

sockaddr_in address_record(ipv4_address address, std::uint16_t port) {
  sockaddr_in record{};
  record.sin_family = AF_INET;
  record.sin_port = htons(port);
  record.sin_addr.s_addr = address;
  return record;
}

void set_timeout(socket_handle socket, int option, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  setsockopt(fd_of(socket), SOL_SOCKET, option, &limit, sizeof limit);
}

io_result result_of(ssize_t n) {
  if (n > 0) return {io_status::done, static_cast<std::size_t>(n), 0};
  if (n == 0) return {io_status::closed, 0, 0};
  const int error = errno;
  if (error == EINTR) return {io_status::interrupted, 0, error};
  // A receive whose SO_RCVTIMEO passed reports EAGAIN, as a non-blocking socket without data does.
  if (error == EAGAIN || error == EWOULDBLOCK) return {io_status::no_data, 0, error};
  return {io_status::failed, 0, error};
}

file_type type_of(mode_t mode) {
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISCHR(mode)) return file_type::character_device;
  if (S_ISBLK(mode)) return file_type::block_device;
  if (S_ISSOCK(mode)) return file_type::socket;
  return file_type::other;
}

file_result read_open_file(int fd, std::size_t max_bytes, std::string& text) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return {file_status::not_read, file_type::other, errno};
  const file_type type = type_of(info.st_mode);
  if (type != file_type::regular) return {file_status::not_regular, type, 0};
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return {file_status::too_large, type, 0};
  }
  text.clear();
  text.reserve(static_cast<std::size_t>(info.st_size));
  const auto read_some = [fd](char* buffer, std::size_t size) {
    ssize_t n = 0;
    while ((n = read(fd, buffer, size)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(n);
  };
  return read_to_end(read_some, max_bytes, text);
}

void set_stop_signals(int how) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(how, &signals, nullptr);
}

}  // namespace

void start_socket_layer() {}

void stop_socket_layer() {}

socket_handle open_tcp_socket() {
  if (take_failure(failing_call::open_socket) != 0) return no_socket;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  return fd < 0 ? no_socket : fd;
}

void close_socket(socket_handle socket) {
  if (socket != no_socket) close(fd_of(socket));
}

bool set_nonblocking(socket_handle socket, bool on) {
  const int flags = fcntl(fd_of(socket), F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd_of(socket), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

connect_start start_connect(socket_handle socket, ipv4_address address, std::uint16_t port) {
  if (take_failure(failing_call::connect) != 0) return connect_start::failed;
  const sockaddr_in server = address_record(address, port);
  if (connect(fd_of(socket), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    return connect_start::connected;
  }
  // An interrupted blocking connect goes on in the background, like a non-blocking one.
  return errno == EINPROGRESS || errno == EINTR ? connect_start::in_progress
                                                : connect_start::failed;
}

bool wait_connected(socket_handle socket, int limit_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  for (;;) {
    int wait_ms = -1;
    if (limit_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd watched{fd_of(socket), POLLOUT, 0};
    const int ready = poll(&watched, 1, wait_ms);
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return false;
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  return getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
}

void set_receive_timeout(socket_handle socket, int timeout_ms) {
  set_timeout(socket, SO_RCVTIMEO, timeout_ms);
}

void set_send_timeout(socket_handle socket, int timeout_ms) {
  set_timeout(socket, SO_SNDTIMEO, timeout_ms);
}

io_result receive_some(socket_handle socket, void* buffer, std::size_t size) {
  if (const int error = take_failure(failing_call::receive)) return {io_status::failed, 0, error};
  return result_of(recv(fd_of(socket), buffer, size < SSIZE_MAX ? size : SSIZE_MAX, 0));
}

io_result send_some(socket_handle socket, const void* data, std::size_t length) {
  if (const int error = take_failure(failing_call::send)) return {io_status::failed, 0, error};
  const ssize_t n =
      send(fd_of(socket), data, length < SSIZE_MAX ? length : SSIZE_MAX, MSG_NOSIGNAL);
  // send never returns 0 for a non-empty buffer, so 0 here is an empty one, not a close.
  return n == 0 ? io_result{io_status::done, 0, 0} : result_of(n);
}

socket_handle listen_tcp(ipv4_address address, std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return no_socket;
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  const sockaddr_in record = address_record(address, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&record), sizeof record) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return no_socket;
  }
  return fd;
}

socket_handle accept_tcp(socket_handle listener, ipv4_address& peer, std::uint16_t& peer_port) {
  if (take_failure(failing_call::accept) != 0) return no_socket;
  sockaddr_in record{};
  socklen_t size = sizeof record;
  const int fd = accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&record), &size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return no_socket;
  peer = record.sin_addr.s_addr;
  peer_port = ntohs(record.sin_port);
  return fd;
}

int local_port(socket_handle socket) {
  sockaddr_in record{};
  socklen_t size = sizeof record;
  if (getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&record), &size) != 0) return -1;
  return ntohs(record.sin_port);
}

long raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

int write_to_standard_output(const char* data, std::size_t size) {
  if (const int error = take_failure(failing_call::write)) return error;
  return write_whole(STDOUT_FILENO, std::string_view(data, size));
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

std::optional<int> snapshot_signal() {
  return SIGUSR1;
}

std::optional<std::uint64_t> available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    if (fields >> key >> kib && key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

// Linux's /proc, read as Prometheus's own client reads it: the resident pages of statm, the
// entries of fd/ (less the one the listing holds), the start in clock ticks after the boot time.
process_usage process_usage_now() {
  process_usage usage;
  rusage used{};
  if (getrusage(RUSAGE_SELF, &used) == 0) {
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    usage.cpu_seconds = seconds(used.ru_utime) + seconds(used.ru_stime);
  }
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t size = 0, resident = 0;
  if (std::ifstream statm("/proc/self/statm"); page > 0 && statm >> size >> resident) {
    usage.resident_bytes = resident * static_cast<std::uint64_t>(page);
  }
  std::error_code e;
  std::uint64_t entries = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", e), end; !e && it != end;
       it.increment(e)) {
    ++entries;
  }
  if (!e && entries > 0) usage.open_descriptors = entries - 1;
  std::ifstream stat("/proc/self/stat");
  const std::string line(std::istreambuf_iterator<char>(stat), {});
  const std::size_t name_end = line.rfind(')');
  std::istringstream fields(name_end == std::string::npos ? "" : line.substr(name_end + 1));
  std::string field;
  // The fields after the name start at the third; the start time is the 22nd.
  for (int k = 3; k < 22 && fields >> field; ++k) {
  }
  std::uint64_t start_ticks = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (fields >> start_ticks && ticks > 0) {
    std::ifstream system_stat("/proc/stat");
    for (std::string key; system_stat >> key;) {
      std::uint64_t boot = 0;
      if (key == "btime" && system_stat >> boot) {
        usage.start_time = static_cast<double>(boot) +
                           static_cast<double>(start_ticks) / static_cast<double>(ticks);
        break;
      }
    }
  }
  return usage;
}

void reuse_address_alone(socket_handle socket) {
  const int on = 1;
  setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

// Linux has SO_REUSEPORT and IP_BIND_ADDRESS_NO_PORT; a POSIX system without one lacks that
// feature.
bool allow_port_sharing(socket_handle socket) {
#ifdef SO_REUSEPORT
  const int on = 1;
  return setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
#else
  (void)socket;
  return false;
#endif
}

void choose_port_at_connect(socket_handle socket) {
#ifdef IP_BIND_ADDRESS_NO_PORT
  const int on = 1;
  setsockopt(fd_of(socket), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#else
  (void)socket;
#endif
}

// O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and that of
// a serial device instead of waiting for its carrier; a regular file reads as it would without.
file_result read_regular_file(const char* path, std::size_t max_bytes, std::string& text) {
  if (const int error = take_failure(failing_call::open_file)) {
    return {file_status::not_opened, file_type::other, error};
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {file_status::not_opened, file_type::other, errno};
  const file_result result = read_open_file(fd, max_bytes, text);
  close(fd);
  return result;
}

// The process list reads the argument vector itself (/proc/PID/cmdline is its memory): there is
// no other copy to hide the secret from.
void hide_secret_argument(char* value) {
  std::memset(value, 'x', std::strlen(value));
}

void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // The lowest free descriptor is the one taken, and those below this one are open by now.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

namespace {

// The error of the first step that failed, closing the file in any case.
int write_and_close(int fd, std::string_view text, bool to_disk) {
  if (const int error = take_failure(failing_call::replace)) {
    close(fd);
    return error;
  }
  int error = write_whole(fd, text);
  if (error == 0 && to_disk && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

// A name beside the file's that no other writer, of this process or another, takes at the same
// time.
std::string name_beside(const std::string& path) {
  static std::atomic<unsigned> count{0};
  return path + "." + std::to_string(getpid()) + "." + std::to_string(++count) + ".tmp";
}

}  // namespace

int replace_file(const std::string& path, std::string_view text) {
  struct stat old {};
  const bool exists = lstat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? errno : write_and_close(fd, text, false);
  }
  std::string temporary;
  int fd = -1;
  while (fd < 0) {
    temporary = name_beside(path);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  // The new file keeps the old one's permissions, as a write in place would.
  if (exists) fchmod(fd, old.st_mode & 07777);
  int error = write_and_close(fd, text, true);
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  return error;
}

}  // namespace rtusim::platform

namespace rtusim::platform {

std::optional<std::pair<int, int>> local_port_range() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (!(file >> low >> high) || low <= 0 || high < low) return std::nullopt;
  return std::pair{low, high};
}

std::string own_program_path() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

long start_worker(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                  std::string& why) {
  if (args.empty()) {
    why = "no program to start";
    return -1;
  }
  // Everything the child needs is made before the fork: between fork and exec, a process with
  // threads may only make system calls.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // The child writes its error number here when the exec fails; a good exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
#ifdef __linux__
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
#endif
    execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    why = std::strerror(errno);
    close(report[0]);
    return -1;
  }
  int error = 0;
  ssize_t n;
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    why = args[0] + ": " + std::strerror(error);
    return -1;
  }
  return pid;
}

void ask_worker_to_stop(long process) {
  kill(static_cast<pid_t>(process), SIGTERM);
}

worker_end poll_worker(long process) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(static_cast<pid_t>(process), &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<pid_t>(process)) return {};
  if (WIFSIGNALED(status)) return {.ended = true, .by_signal = true, .code = WTERMSIG(status)};
  return {.ended = true, .by_signal = false, .code = WEXITSTATUS(status)};
}

std::string worker_end_text(const worker_end& end) {
  if (!end.by_signal) return "exit status " + std::to_string(end.code);
  const char* name = strsignal(end.code);
  return "signal " + std::to_string(end.code) +
         (name != nullptr ? " (" + std::string(name) + ")" : "");
}

}  // namespace rtusim::platform
