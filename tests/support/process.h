#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace rtusim::test {

// A standard stream (stdout or stderr) captured into a file while the object lives; the code under
// test prints as usual.
class stream_capture {
 public:
  explicit stream_capture(std::FILE* stream);
  ~stream_capture();
  stream_capture(const stream_capture&) = delete;
  stream_capture& operator=(const stream_capture&) = delete;
  std::string text() const;  // everything printed so far

 private:
  std::FILE* stream_;
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

struct program_result {
  int exit_status = -1;  // the status the program exited with, or -1 when a signal ended it
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// A program started with its standard output and error going to files; it gets no standard input.
class running_program {
 public:
  running_program(const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_environment = {});
  ~running_program();
  running_program(const running_program&) = delete;
  running_program& operator=(const running_program&) = delete;

  // Waits at most timeout_ms for the program to end (killing it after that) and collects its
  // output.
  program_result finish(int timeout_ms);
  pid_t pid() const { return pid_; }

  // Waits at most timeout_ms for the text to show in the program's standard output, and returns
  // the output up to and including the line it is on; empty when it did not show.
  std::string wait_for_output(const std::string& text, int timeout_ms) const;
  // Everything the program printed so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

program_result run_program(const std::vector<std::string>& args, int timeout_ms,
                           const std::vector<std::string>& extra_environment = {});

// A program whose standard output goes to a pipe of pipe_size bytes that the test reads only when
// it chooses, as a slow reader would; its standard error goes to a file.
class piped_program {
 public:
  piped_program(const std::vector<std::string>& args, int pipe_size);
  ~piped_program();
  piped_program(const piped_program&) = delete;
  piped_program& operator=(const piped_program&) = delete;

  // The next line of the output with its line end, waiting at most timeout_ms; empty when no
  // whole line came.
  std::string read_line(int timeout_ms);
  // Reads the output until the program closes it, then waits for the program to end; both within
  // timeout_ms, after which it is killed. The output read before by read_line is not in out.
  program_result finish(int timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string unread_;
};

// The port the process listens on (its first listening TCP socket, as /proc shows it), waiting at
// most timeout_ms for it to listen; -1 when it did not.
int listening_port_of(pid_t pid, int timeout_ms);

// The process's argument vector as other users see it, the arguments joined by spaces.
std::string command_line_of(pid_t pid);

// Reads a whole file descriptor of a file from its start.
std::string read_file_from_start(int fd);

}  // namespace rtusim::test
