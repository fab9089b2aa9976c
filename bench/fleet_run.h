#pragma once

// One run of the fleet benchmark: bench servers and fleet processes (the floor or rtufleet)
// started, every device logged in, the figures of a measured window taken, all of it stopped and
// checked.

#include <cstdint>
#include <string>
#include <vector>

#include "bench/fleet_protocol.h"

namespace rtusim::bench {

enum class fleet_kind { floor, rtufleet };

struct fleet_setup {
  std::string label;
  fleet_kind kind = fleet_kind::floor;
  long devices = 0;
  int processes = 1;
  int fleet_threads = 1;
  int server_threads = 1;
  long interval_ms = 0;
  double login_bound_s = 10;  // the longest wait for every device to log in
  double warmup_s = 1;
  double window_s = 3;
  double longer_s = 0;  // more time after the window, for the memory once more
  bool sources = true;
  bool poll_at_login = false;  // else the polls begin once every device of a server is in
  bool transcript = false;     // rtufleet writes --transcript to a file beside its output
};

struct fleet_result {
  bool ok = true;
  std::string failure;
  std::uint64_t logged_in = 0;
  double login_s = 0;             // from the first connect to the last of the devices logged in
  double login_from_start_s = 0;  // from the start of the fleet processes
  double answers_per_s = 0;
  double p50_us = 0, p99_us = 0;
  std::uint64_t window_answers = 0;
  server_snapshot total;           // the servers' figures at the end of the run
  double transcript_mib = 0;       // with --transcript: the size of the file at the end
  std::string transcript_dropped;  // and the lines it dropped, as its summary says
  long rss_login_kib = 0, rss_end_kib = 0;
  double fleet_cores = 0, server_cores = 0;
  std::vector<int> fleet_status;

  void fail(const std::string& why) {
    if (ok) failure = why;
    ok = false;
  }
};

struct bench_context {
  std::string server;    // the bench server program
  std::string floor;     // the floor fleet program
  std::string rtufleet;  // empty: the floor alone is measured
  std::string work_dir;  // where the runs' processes write
  int run_number = 0;
};

// Starts the run's processes, measures and stops them. Its failure, if any, is in the result and,
// with the last lines each fleet process wrote to its standard error, on standard error.
fleet_result run_fleet(bench_context& bench, const fleet_setup& setup);

// The run in one line for the notes under the table.
std::string describe(const fleet_setup& setup, const fleet_result& r);

}  // namespace rtusim::bench
