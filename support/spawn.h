#pragma once

// Starting other programs and waiting for them, for the tests and the benchmarks alike.

#include <sys/types.h>

#include <string>
#include <vector>

namespace rtusim::support {

struct spawn_request {
  std::vector<std::string> args;                 // the program's path, then its arguments
  std::vector<std::string> extra_environment{};  // "NAME=value", beside this environment
  int in = -1;                    // the descriptor that becomes its standard input; -1: /dev/null
  int out = -1;                   // its standard output; -1: this process's own
  int err = -1;                   // its standard error; -1: this process's own
  bool dies_with_parent = false;  // killed when this process ends, so that no load outlives it
};

// Starts the program. Returns its process id, or -1 when it could not be started (its error number
// in errno).
pid_t spawn_program(const spawn_request& request);

// Waits at most timeout_ms for the process to end. Returns its status as waitpid gives it, or -1
// when it is still running.
int wait_for_exit(pid_t pid, int timeout_ms);

// Waits at most timeout_ms for the process to end, then kills it. Returns its status as waitpid
// gives it, or -1 when it had to be killed.
int wait_or_kill(pid_t pid, int timeout_ms);

// Ends the process: the signal, then wait_or_kill.
int stop_process(pid_t pid, int signal_number, int timeout_ms);

// Whether the child has not ended yet; it is left to be waited for.
bool child_running(pid_t pid);

}  // namespace rtusim::support
