#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>

// After a standard header, as Asio reads the standard library's configuration.
#include <boost/asio.hpp>

namespace rtusim::tools {

// What a program does when its run is told to end, and what it shows meanwhile. Each runs on the
// control thread, the one that called run_loop::run.
struct run_hooks {
  // The first SIGINT or SIGTERM, or the end of the duration, whichever comes first: the loops
  // wind down at their own pace (the links close, the answers outstanding are awaited) and run
  // out of work. Called once.
  std::function<void()> stop{};
  // A second SIGINT or SIGTERM (the duration counts as no signal): the loops end at once, what is
  // outstanding left as it is (and counted where the program counts it). Called once; later
  // signals do nothing more.
  std::function<void()> end_at_once{};
  // SIGUSR1, where the system has it; none: SIGUSR1 keeps its default.
  std::function<void()> snapshot{};
  // The status line, given the seconds since the one before; none: no status line.
  std::function<std::string(double seconds)> status{};
  // Each sample_every from the start on, whether or not the status line shows; none: nothing.
  std::function<void()> sample{};
};

struct run_settings {
  std::optional<double> duration_s{};  // then as the first signal; none: until a signal
  bool status_asked = false;           // the status line even when standard error is no terminal
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds sample_every{1000};
  std::FILE* status_to = stderr;
};

struct run_end {
  bool at_once = false;  // a second signal ended it
};

// The event loops of a run, each on a thread of its own, and the control thread, which alone
// takes the stop signals: the loops never have a system call cut short by one, and one answer to
// a signal needs no lock.
class run_loop {
 public:
  // Blocks SIGINT and SIGTERM on the calling thread, so that every thread started from here on
  // (the loops', the outputs' writers, the metrics server's) leaves them to run.
  run_loop();
  run_loop(const run_loop&) = delete;
  run_loop& operator=(const run_loop&) = delete;

  // Where the loops post what the control thread is to do, and where the program's own timers
  // for the whole run wait.
  boost::asio::io_context& control() { return control_; }

  // Runs each of the loops (at least one) on a thread of its own until every one has run out of
  // work, waiting meanwhile for the signals, the duration and the tick; the status line, when
  // shown, ends with a line end. The control context is stopped then, whatever still waits on it.
  run_end run(std::span<boost::asio::io_context* const> loops, const run_hooks& hooks,
              const run_settings& settings);

 private:
  boost::asio::io_context control_{1};
};

// Runs visit(k) on the thread of loops[k] for every k, one visit at a time, so that it may read
// what that loop writes; waits at most bound for all of them. False when a loop did not answer in
// time (it has ended, or is ending).
bool visit_loops(std::span<boost::asio::io_context* const> loops,
                 const std::function<void(std::size_t)>& visit, std::chrono::milliseconds bound);

}  // namespace rtusim::tools
