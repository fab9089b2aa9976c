// End-to-end load on loopback: plays the data server against one real rtusim process, and against
// a minimal responder (the floor: it reads 8 bytes and writes the answer's length, printing
// nothing), measured the same way, so that each figure can be read as a ratio to the floor.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/tcp_server.h"
#include "modbus/master.h"
#include "modbus/responder.h"
#include "net/tcp_client.h"
#include "support/proc_status.h"
#include "support/spawn.h"
#include "tools/rtupoll/poll_stats.h"

namespace {

using clock_type = std::chrono::steady_clock;
using rtusim::modbus::request_frame;

// Must equal what rtusim sends for the -d, -a and -n arguments in start_rtusim: measure reads
// exactly this many bytes, 19, as the login, and any difference in length would shift all the
// answers after it.
const std::string login_text = "*bench#code#parser*";

// Requests per round; each subject is measured once per round, the rounds taking turns, so that a
// slow spell of the machine falls on all of them alike.
struct counts {
  long ping_pong = 20000;
  long pipelined = 40000;
  long memory_small = 10000;
  long memory_large = 1000000;
  long largest_real = 5000;
  long big = 100;
  int in_flight = 32;
  int rounds = 5;
};

enum class subject_kind { floor, rtusim };

struct subject {
  const char* name;
  subject_kind kind;
  const char* trace;  // where rtusim's standard output goes
};

// rss_small_kib and rss_large_kib stay 0 unless measure is asked for a memory run.
struct figures {
  double ping_pong_p50_us = 0, ping_pong_p99_us = 0, ping_pong_rps = 0;
  double pipelined_rps = 0;
  double largest_real_us = 0;
  double big_us = 0;
  long rss_small_kib = 0, rss_large_kib = 0, rss_peak_kib = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rtusim_load_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Needs a blocking socket: on a non-blocking one an empty buffer makes recv return -1, which here
// ends the whole bench.
void read_exact(int fd, std::uint8_t* buffer, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = recv(fd, buffer + got, length - got, 0);
    if (n <= 0) fail("the subject stopped answering");
    got += static_cast<std::size_t>(n);
  }
}

// Two registers give 4 bytes of data and 5 around them, 9 in all; 125 registers give 255 bytes and
// 65535 give 131075.
std::size_t answer_length(const request_frame& request) {
  return rtusim::modbus::response_byte_count(request) + rtusim::modbus::response_overhead;
}

// The floor: a device that does the least any device must do.
[[noreturn]] void run_floor_device(int port) {
  // This runs in a forked child, so it leaves through _exit, which does not flush copies of the
  // parent's output buffers or run its exit handlers.
  const int fd = static_cast<int>(rtusim::net::tcp_connect("127.0.0.1", port, 10000, -1, -1));
  if (fd < 0 || rtusim::net::tcp_send(fd, login_text.data(), login_text.size()) < 0) _exit(1);
  // Room for the answer to 65535 registers, the largest request measured. The bytes stay zero,
  // since the bench counts the bytes of an answer and does not look at them.
  std::vector<std::uint8_t> answer(131075);
  request_frame request;
  for (;;) {
    // Asks for no more than the rest of one request, so pipelined requests stay in the socket and
    // each gets a send of its own.
    std::size_t got = 0;
    while (got < request.size()) {
      const ssize_t n = recv(fd, request.data() + got, request.size() - got, 0);
      if (n <= 0) _exit(0);
      got += static_cast<std::size_t>(n);
    }
    if (rtusim::net::tcp_send(fd, answer.data(), answer_length(request)) < 0) _exit(0);
  }
}

pid_t start_rtusim(int port, const char* trace) {
  // O_TRUNC empties the trace file for every run, so it does not grow from round to round.
  const int out = open(trace, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) fail("cannot open the trace file");
  const pid_t pid =
      rtusim::support::spawn_program({{RTUSIM_BINARY, "-i", "127.0.0.1", "-p", std::to_string(port),
                                       "-d", "bench", "-a", "code", "-n", "parser"},
                                      {},
                                      -1,
                                      out});
  if (pid < 0) fail("cannot start rtusim");
  close(out);
  return pid;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One request in flight: the round trip of each.
std::vector<double> ping_pong(int fd, const request_frame& request, long count) {
  std::vector<std::uint8_t> answer(answer_length(request));
  std::vector<double> round_trips_us;
  // Reserved ahead, so that no reallocation falls inside the loop, whose total time measure turns
  // into requests per second.
  round_trips_us.reserve(static_cast<std::size_t>(count));
  for (long k = 0; k < count; ++k) {
    const auto start = clock_type::now();
    if (rtusim::net::tcp_send(fd, request.data(), request.size()) < 0) fail("send");
    read_exact(fd, answer.data(), answer.size());
    round_trips_us.push_back(seconds_since(start) * 1e6);
  }
  return round_trips_us;
}

// in_flight requests kept outstanding: requests per second.
double pipelined(int fd, const request_frame& request, long count, int in_flight) {
  const std::size_t length = answer_length(request);
  std::vector<std::uint8_t> batch;
  // in_flight copies of the request in a row, so that any number of new requests up to that can go
  // out in one send from the front of the batch.
  for (int k = 0; k < in_flight; ++k) batch.insert(batch.end(), request.begin(), request.end());
  std::vector<std::uint8_t> buffer(1 << 16);
  const auto start = clock_type::now();
  long sent = std::min<long>(in_flight, count);
  if (rtusim::net::tcp_send(fd, batch.data(), static_cast<std::size_t>(sent) * 8) < 0) fail("send");
  std::size_t received_bytes = 0;
  long answered = 0;
  while (answered < count) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) fail("the subject stopped answering");
    received_bytes += static_cast<std::size_t>(n);
    // Answers have one length, so counting bytes is enough to count them: with 9-byte answers, 100
    // bytes are 11 answers and one byte of the twelfth, which stays in the total for the next
    // turn.
    const long now_answered = static_cast<long>(received_bytes / length);
    // Each answer makes room for one new request, so no more than in_flight are outstanding and
    // the batch is long enough. Towards the end count - sent falls to 0 and the loop just collects
    // the remaining answers.
    const long more = std::min(now_answered - answered, count - sent);
    answered = now_answered;
    if (more > 0) {
      if (rtusim::net::tcp_send(fd, batch.data(), static_cast<std::size_t>(more) * 8) < 0) {
        fail("send");
      }
      sent += more;
    }
  }
  return static_cast<double>(count) / seconds_since(start);
}

// Runs one subject from start to exit: listens, starts it, reads its login, takes the figures over
// that one connection, then closes it and waits for the process.
figures measure(const subject& s, const counts& n, bool memory_run) {
  // Listening comes before the subject starts, so its first connect finds the port open. Port 0
  // gives each run a free port of the system's choosing.
  const int listener = static_cast<int>(rtusim::bench::tcp_listen("127.0.0.1", 0, 4));
  if (listener < 0) fail("cannot listen");
  const int port = rtusim::bench::tcp_local_port(listener);
  pid_t pid = -1;
  if (s.kind == subject_kind::floor) {
    pid = fork();
    // run_floor_device does not return, so the child never goes on into the measuring code below.
    if (pid == 0) run_floor_device(port);
  } else {
    pid = start_rtusim(port, s.trace);
  }
  pollfd waiting{listener, POLLIN, 0};
  if (poll(&waiting, 1, 10000) != 1) fail("the subject did not connect");
  std::string peer;
  const int fd = static_cast<int>(rtusim::bench::tcp_accept(listener, peer));
  // read_exact and pipelined take -1 from recv as the end of the subject, so the connection must
  // block while it waits for data.
  const int blocking = fcntl(fd, F_GETFL) & ~O_NONBLOCK;
  fcntl(fd, F_SETFL, blocking);
  std::vector<std::uint8_t> login(login_text.size());
  read_exact(fd, login.data(), login.size());

  figures f;
  const request_frame small = rtusim::modbus::make_read_request(1, 3, 0, 2);
  // The largest answer Modbus itself allows (125 registers, a 255-byte frame), and the largest
  // rtusim gives (65 535 registers), which must stay correct but need not be fast.
  const request_frame largest_real = rtusim::modbus::make_read_request(1, 3, 0, 125);
  const request_frame big = rtusim::modbus::make_read_request(1, 3, 0, 65535);

  // VmHWM is the highest resident size so far and does not fall, so the memory figures come before
  // the larger answers can raise it. The second call adds 990000 requests to the first 10000, so
  // the second reading is after 1000000 in all.
  if (memory_run) {
    pipelined(fd, small, n.memory_small, n.in_flight);
    f.rss_small_kib = rtusim::support::status_kib(pid, "VmHWM:");
    pipelined(fd, small, n.memory_large - n.memory_small, n.in_flight);
    f.rss_large_kib = rtusim::support::status_kib(pid, "VmHWM:");
  }
  const auto start = clock_type::now();
  const std::vector<double> round_trips = ping_pong(fd, small, n.ping_pong);
  f.ping_pong_rps = static_cast<double>(n.ping_pong) / seconds_since(start);
  f.ping_pong_p50_us = rtusim::rtupoll::percentile(round_trips, 0.50);
  f.ping_pong_p99_us = rtusim::rtupoll::percentile(round_trips, 0.99);
  f.pipelined_rps = pipelined(fd, small, n.pipelined, n.in_flight);
  f.largest_real_us =
      rtusim::rtupoll::percentile(ping_pong(fd, largest_real, n.largest_real), 0.50);
  const std::vector<double> big_times = ping_pong(fd, big, n.big);
  f.big_us = rtusim::rtupoll::percentile(big_times, 0.50);
  f.rss_peak_kib = rtusim::support::status_kib(pid, "VmHWM:");

  // Closing comes before waitpid because the floor device exits when its recv reports the end of
  // the connection; waiting first would never end.
  close(fd);
  close(listener);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

double median(std::vector<double> values) {
  return rtusim::rtupoll::percentile(values, 0.5);
}

// One figure of every round: its median per subject and the median of its per-round ratios.
struct summary_row {
  double floor, devnull, devnull_ratio, file, file_ratio;
};

// The vectors must be equally long, since index r is the same round in all three. Pairing within a
// round keeps a slow spell out of the ratio: floors 10, 20, 12 against 11, 22, 18 give ratios 1.1,
// 1.1, 1.5 and a median of 1.1, while the medians 12 and 18 alone would give 1.5.
summary_row summarise(const std::vector<figures>& floor, const std::vector<figures>& devnull,
                      const std::vector<figures>& file, double figures::*figure) {
  std::vector<double> floors, devnulls, files, devnull_ratios, file_ratios;
  for (std::size_t r = 0; r < floor.size(); ++r) {
    floors.push_back(floor[r].*figure);
    devnulls.push_back(devnull[r].*figure);
    files.push_back(file[r].*figure);
    devnull_ratios.push_back(devnull[r].*figure / floor[r].*figure);
    file_ratios.push_back(file[r].*figure / floor[r].*figure);
  }
  return {median(floors), median(devnulls), median(devnull_ratios), median(files),
          median(file_ratios)};
}

// The goal is printed as text beside the figures; nothing here compares the two.
void row(const char* label, const summary_row& r, const char* goal) {
  std::printf("| %-35s | %12.1f | %12.1f | %6.2fx | %12.1f | %6.2fx | %-14s |\n", label, r.floor,
              r.devnull, r.devnull_ratio, r.file, r.file_ratio, goal);
}

}  // namespace

int main(int argc, char** argv) {
  counts n;
  if (argc > 1 && std::strcmp(argv[1], "--smoke") == 0) {
    // The values follow the order of the fields in counts, ending with 32 in flight and 1 round,
    // so a field added or moved there changes what they mean.
    n = counts{2000, 4000, 1000, 20000, 200, 10, 32, 1};
  }
  char trace_file[] = "/tmp/rtusim-bench-trace-XXXXXX";
  // mkstemp writes the name it chose over the X characters, which is why the name is a writable
  // array. The descriptor is closed because start_rtusim opens the file again by its path.
  const int trace_fd = mkstemp(trace_file);
  if (trace_fd < 0) fail("cannot create the trace file");
  close(trace_fd);

  std::vector<figures> floor, devnull, file;
  for (int round = 0; round < n.rounds; ++round) {
    // The long memory run is made in the first round alone, and not for the file subject; the
    // summary below therefore reads the memory figures from element 0.
    const bool first = round == 0;
    floor.push_back(measure({"floor", subject_kind::floor, nullptr}, n, first));
    devnull.push_back(measure({"rtusim", subject_kind::rtusim, "/dev/null"}, n, first));
    file.push_back(measure({"rtusim", subject_kind::rtusim, trace_file}, n, false));
  }
  unlink(trace_file);

  std::printf(
      "%d rounds; each figure is the median of its rounds, each ratio the median of the "
      "rounds' ratios\n\n",
      n.rounds);
  std::printf("| %-35s | %12s | %12s | %7s | %12s | %7s | %-14s |\n", "measure", "floor",
              "rtusim >null", "ratio", "rtusim >file", "ratio", "goal");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(37, '-').c_str(),
              std::string(14, '-').c_str(), std::string(14, '-').c_str(),
              std::string(9, '-').c_str(), std::string(14, '-').c_str(),
              std::string(9, '-').c_str(), std::string(16, '-').c_str());
  row("ping-pong round trip p50 (us)", summarise(floor, devnull, file, &figures::ping_pong_p50_us),
      "<= 1.1x");
  row("ping-pong round trip p99 (us)", summarise(floor, devnull, file, &figures::ping_pong_p99_us),
      "");
  row("ping-pong requests/s", summarise(floor, devnull, file, &figures::ping_pong_rps), "");
  row("pipelined (32 in flight) requests/s",
      summarise(floor, devnull, file, &figures::pipelined_rps), ">= 0.9x / 0.8x");
  row("255-byte answer p50 (us)", summarise(floor, devnull, file, &figures::largest_real_us),
      "<= 1.1x");
  row("131075-byte answer p50 (us)", summarise(floor, devnull, file, &figures::big_us), "");
  long peak = 0;
  // The peak is taken over all rounds with the trace going to /dev/null, so one round that used
  // more memory is not hidden by a median.
  for (const figures& f : devnull) peak = std::max(peak, f.rss_peak_kib);
  std::printf(
      "\nrtusim peak resident memory: %ld KiB after %ld requests, %ld KiB after %ld, "
      "%ld KiB at the most (goal: <= 2048 KiB and flat)\n",
      devnull[0].rss_small_kib, n.memory_small, devnull[0].rss_large_kib, n.memory_large, peak);
  std::printf("floor peak resident memory: %ld KiB\n", floor[0].rss_peak_kib);
  return 0;
}
