/*
 * Runs programs for tests and collects what they print. Output that goes to a file is read from
 * offset 0 each time, so a test can look at it while the program still runs and again once it has
 * ended. Output that goes to a pipe is used up as it is read, and what came after a returned line
 * waits in unread_. Both kinds of program end through wait_for_end, after which pid_ is -1 and
 * another finish returns an empty result. Two lookups in /proc find a process's listening port and
 * its command line.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.h"

namespace rtusim::test {

namespace {

using clock_type = std::chrono::steady_clock;

// Rounds up, so that 0.3 ms left becomes a wait of 1 ms and not a busy loop of zero waits. A
// deadline already past gives 0, since poll takes a negative timeout as no limit at all.
int ms_until(clock_type::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Waits for the program to end until the deadline, then kills it.
program_result wait_for_end(pid_t pid, clock_type::time_point deadline) {
  program_result result;
  const int status = support::wait_or_kill(pid, ms_until(deadline));
  // A killed program leaves no wait status here, so the signal is filled in by hand and
  // exit_status keeps its -1.
  if (status == -1) {
    result.signal = SIGKILL;
    return result;
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// The file that tmpfile makes has no name, so the duplicate descriptor is what keeps it alive
// after fclose. The caller owns that descriptor and must close it.
int anonymous_file() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("cannot create a temporary file");
  const int fd = dup(fileno(file));
  std::fclose(file);
  return fd;
}

}  // namespace

std::string read_file_from_start(int fd) {
  std::string text;
  char chunk[65536];
  for (off_t offset = 0;;) {
    // pread leaves the file offset alone. A program writing to this file shares the offset, and a
    // plain read from the start would move the place of its next write.
    const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

stream_capture::stream_capture(std::FILE* stream)
    : stream_(stream), saved_fd_(dup(fileno(stream))), file_fd_(anonymous_file()) {
  // Text printed before the capture must leave the buffer while the descriptor still leads to the
  // old target, or it would land in the file.
  std::fflush(stream_);
  dup2(file_fd_, fileno(stream_));
}

stream_capture::~stream_capture() {
  // Flushed before the descriptor is put back, so that captured text still in the buffer does not
  // come out on the real stream.
  std::fflush(stream_);
  dup2(saved_fd_, fileno(stream_));
  close(saved_fd_);
  close(file_fd_);
}

std::string stream_capture::text() const {
  std::fflush(stream_);
  return read_file_from_start(file_fd_);
}

running_program::running_program(const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_environment)
    : out_fd_(anonymous_file()), err_fd_(anonymous_file()) {
  pid_ = support::spawn_program({args, extra_environment, -1, out_fd_, err_fd_});
  if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
}

running_program::~running_program() {
  if (pid_ > 0) finish(0);
  close(out_fd_);
  close(err_fd_);
}

program_result running_program::finish(int timeout_ms) {
  // The result of a second call has exit_status -1 and signal 0, which no ended program gives.
  if (pid_ <= 0) return {};
  program_result result =
      wait_for_end(pid_, clock_type::now() + std::chrono::milliseconds(timeout_ms));
  // The process has been waited for and its number may be given to another one, so the destructor
  // must not act on it again.
  pid_ = -1;
  result.out = read_file_from_start(out_fd_);
  result.err = read_file_from_start(err_fd_);
  return result;
}

std::string running_program::wait_for_output(const std::string& text, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string out = read_file_from_start(out_fd_);
    if (const auto at = out.find(text); at != std::string::npos) {
      // The text alone is not enough, since its line may be half written: with "port 50" so far
      // the wait goes on until "port 5021" and its line end are there.
      const auto line_end = out.find('\n', at);
      if (line_end != std::string::npos) return out.substr(0, line_end + 1);
    }
    // Tested after the read, so even a timeout of 0 looks at the output once.
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string running_program::output() const {
  return read_file_from_start(out_fd_);
}

program_result run_program(const std::vector<std::string>& args, int timeout_ms,
                           const std::vector<std::string>& extra_environment) {
  running_program program(args, extra_environment);
  return program.finish(timeout_ms);
}

piped_program::piped_program(const std::vector<std::string>& args, int pipe_size)
    : err_fd_(anonymous_file()) {
  int ends[2];
  // Close-on-exec keeps the read end out of the program; holding it, the program would not notice
  // that its reader has gone.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  fcntl(ends[1], F_SETPIPE_SZ, pipe_size);
  out_fd_ = ends[0];
  pid_ = support::spawn_program({args, {}, -1, ends[1], err_fd_});
  // The end of the output shows only when no write end is open, so this copy must go, or finish
  // would wait for its whole timeout.
  close(ends[1]);
  if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
}

piped_program::~piped_program() {
  if (pid_ > 0) finish(0);
  close(out_fd_);
  close(err_fd_);
}

std::string piped_program::read_line(int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (const auto end = unread_.find('\n'); end != std::string::npos) {
      std::string line = unread_.substr(0, end + 1);
      unread_.erase(0, end + 1);
      return line;
    }
    pollfd watched{out_fd_, POLLIN, 0};
    if (poll(&watched, 1, ms_until(deadline)) <= 0) return {};
    char chunk[4096];
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    // An unfinished last line is not returned but stays in unread_, as it does after a timeout.
    if (n <= 0) return {};
    unread_.append(chunk, static_cast<std::size_t>(n));
  }
}

program_result piped_program::finish(int timeout_ms) {
  if (pid_ <= 0) return {};
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  // Begins with what read_line took from the pipe but did not return.
  std::string out = std::move(unread_);
  // The pipe is emptied before the wait for the end, because a program blocked on a full pipe
  // would never get to its end. If the time runs out here, wait_for_end gets a wait of 0 ms.
  for (;;) {
    pollfd watched{out_fd_, POLLIN, 0};
    if (poll(&watched, 1, ms_until(deadline)) <= 0) break;
    char chunk[65536];
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  program_result result = wait_for_end(pid_, deadline);
  pid_ = -1;
  result.out = std::move(out);
  result.err = read_file_from_start(err_fd_);
  return result;
}

int listening_port_of(pid_t pid, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    // Gathered anew in each round, since the process may open its socket at any time before the
    // deadline.
    std::set<std::string> inodes;
    if (DIR* folder = opendir(fd_folder.c_str())) {
      while (const dirent* entry = readdir(folder)) {
        char target[128];
        const std::string link = fd_folder + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // The entries "." and ".." are folders and not links, so readlink fails on them and they
        // are passed over.
        if (n <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(n));
        // Cuts the 8 characters in front and the closing bracket: "socket:[4711]" has 13
        // characters, so 4 are kept, "4711".
        if (text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
      }
      closedir(folder);
    }
    // Lines of /proc/net/tcp: number, local address:port in hexadecimal, remote, state (0A is
    // listening), queues, timer, retransmits, uid, timeout, inode.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string number, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> number >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode) > 0) {
        // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
        return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      }
    }
    if (clock_type::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string command_line_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(file), {});
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Each argument ends in a zero byte. Those at the end are already gone, so two arguments "a" and
  // "b" give "a b" without a trailing space.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace rtusim::test
