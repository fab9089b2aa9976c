#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rtusim::test {

namespace {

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
    const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

stream_capture::stream_capture(std::FILE* stream)
    : stream_(stream), saved_fd_(dup(fileno(stream))), file_fd_(anonymous_file()) {
  std::fflush(stream_);
  dup2(file_fd_, fileno(stream_));
}

stream_capture::~stream_capture() {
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
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (const std::string& entry : extra_environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd_, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd_, STDERR_FILENO);
  const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
}

running_program::~running_program() {
  if (pid_ > 0) finish(0);
  close(out_fd_);
  close(err_fd_);
}

program_result running_program::finish(int timeout_ms) {
  program_result result;
  if (pid_ <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file_from_start(out_fd_);
  result.err = read_file_from_start(err_fd_);
  return result;
}

std::string running_program::wait_for_output(const std::string& text, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string out = read_file_from_start(out_fd_);
    if (const auto at = out.find(text); at != std::string::npos) {
      const auto line_end = out.find('\n', at);
      if (line_end != std::string::npos) return out.substr(0, line_end + 1);
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

program_result run_program(const std::vector<std::string>& args, int timeout_ms,
                           const std::vector<std::string>& extra_environment) {
  running_program program(args, extra_environment);
  return program.finish(timeout_ms);
}

}  // namespace rtusim::test
