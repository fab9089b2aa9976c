#include "support/spawn.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

extern char** environ;

namespace rtusim::support {

namespace {

// Makes the descriptor the standard one, kept open across the exec; false when it cannot.
bool put_in_place(int fd, int standard) {
  if (fd < 0) return true;
  if (fd == standard) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, standard) == standard;
}

}  // namespace

pid_t spawn_program(const spawn_request& request) {
  if (request.args.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Everything the child needs is made before the fork: between fork and exec, a process with
  // threads may only make system calls.
  std::vector<char*> argv;
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (const std::string& entry : request.extra_environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  // The child writes its error number here when it cannot start the program; a successful exec
  // closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (request.dies_with_parent &&
        (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) {
      _exit(127);
    }
    const int in = request.in >= 0 ? request.in : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (put_in_place(in, STDIN_FILENO) && put_in_place(request.out, STDOUT_FILENO) &&
        put_in_place(request.err, STDERR_FILENO)) {
      execve(argv[0], argv.data(), envp.data());
    }
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    errno = error;
    return -1;
  }
  int error = 0;
  ssize_t n;
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    errno = error;
    return -1;
  }
  return pid;
}

int wait_for_exit(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int wait_or_kill(pid_t pid, int timeout_ms) {
  const int status = wait_for_exit(pid, timeout_ms);
  if (status != -1) return status;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

int stop_process(pid_t pid, int signal_number, int timeout_ms) {
  kill(pid, signal_number);
  return wait_or_kill(pid, timeout_ms);
}

bool child_running(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

}  // namespace rtusim::support
