/*
 * Carries out one benchmark run, from starting its processes to judging the result. Each fleet
 * process gets a bench server of its own, started first because the fleet needs its port. The
 * servers are asked for their counters over pipes; the run waits until all devices are logged in,
 * then takes a snapshot on each side of a window and derives rates, percentiles and CPU use from
 * the differences. Afterwards it checks the device numbers, stops the fleets before the servers,
 * and looks for bad answers and refused logins. The run number keeps the files, seeds and source
 * addresses of successive runs apart.
 */
#include "bench/fleet_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "support/proc_status.h"
#include "support/spawn.h"

namespace rtusim::bench {

namespace {

void sleep_s(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int milliseconds(double seconds) {
  return static_cast<int>(seconds * 1000);
}

// A server or fleet process that a run started.
struct child_process {
  // Set to -1 when there is no process, or none any more; the functions below test it before they
  // signal or query.
  pid_t pid = -1;
  int to_child = -1;    // its standard input, for a server's commands
  int from_child = -1;  // its standard output, for a server's answers
  std::string pending;  // bytes read from it beyond the last whole line
};

// Starts argv[0] with the arguments. Its standard error goes to out_base.err; its standard output
// to out_base.out, or for a server to a pipe, as its standard input comes from one. It dies with
// the bench, so that no load outlives it.
child_process start_child(const std::vector<std::string>& argv, const std::string& out_base,
                          bool piped, const std::vector<std::string>& environment = {}) {
  child_process child;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of children started later. A write end inherited by another
  // process would hide the end of the stream from its reader.
  if (piped && (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)) return child;
  const int err = open((out_base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int out =
      piped ? out_pipe[1]
            : open((out_base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  child.pid = support::spawn_program({argv, environment, in_pipe[0], out, err, true});
  if (child.pid < 0) {
    // Reported before the descriptors are closed, since close may change errno.
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(errno));
  }
  // The child has its own copies. If the bench kept the write end of the output pipe open,
  // read_line would never see the end of the stream when a server ends.
  close(err);
  close(out);
  if (piped) {
    close(in_pipe[0]);
    child.to_child = in_pipe[1];
    child.from_child = out_pipe[0];
  }
  return child;
}

// The child's exit status (as waitpid gives it) once it ended within the time, or -1.
int wait_child(child_process& child, double timeout_s) {
  const int status = support::wait_for_exit(child.pid, milliseconds(timeout_s));
  // Once waited for, the number may be given to another process, so it must not be signalled
  // again.
  if (status != -1) child.pid = -1;
  return status;
}

bool child_running(const child_process& child) {
  return child.pid > 0 && support::child_running(child.pid);
}

// Stops a child: the signal, then SIGKILL when it has not ended within the time. Returns its exit
// status as waitpid gives it, or -1 when it had to be killed.
int stop_child(child_process& child, int signal_number, double timeout_s) {
  if (child.pid <= 0) return -1;
  const int status = support::stop_process(child.pid, signal_number, milliseconds(timeout_s));
  child.pid = -1;
  if (child.to_child >= 0) close(child.to_child);
  if (child.from_child >= 0) close(child.from_child);
  child.to_child = child.from_child = -1;
  return status;
}

// Returns the next line without its line end, or nothing on a timeout, a read error or the end of
// the stream. One read may bring more than a line: "port 5\nst" returns "port 5" and leaves "st"
// in pending for the next call.
std::optional<std::string> read_line(child_process& child, double timeout_s) {
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_s * 1e9);
  for (;;) {
    const std::size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pending.substr(0, end);
      child.pending.erase(0, end + 1);
      return line;
    }
    // Worked out anew on each pass, so that a line arriving in small pieces cannot stretch the
    // wait beyond the deadline. Less than a whole millisecond left counts as expired.
    const std::int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (left_ms <= 0) return std::nullopt;
    pollfd ready{child.from_child, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the deadline check above decides
    // whether to go on.
    if (poll(&ready, 1, static_cast<int>(left_ms)) <= 0) continue;
    std::array<char, 65536> bytes{};
    const ssize_t n = read(child.from_child, bytes.data(), bytes.size());
    if (n <= 0) return std::nullopt;
    child.pending.append(bytes.data(), static_cast<std::size_t>(n));
  }
}

// Holds no more than the wanted number of lines at a time, however long the file. A missing or
// empty file gives an empty string, and the caller then prints nothing for it.
std::string tail_of(const std::string& file, std::size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string text;
  for (const std::string& line : last) text += "    " + line + '\n';
  return text;
}

// Builds the command line for one process of the fleet, which is to serve the devices numbered
// from first on. Both kinds take the options added after the branch; those inside it are for
// rtufleet alone.
std::vector<std::string> fleet_command(const bench_context& bench, const fleet_setup& setup,
                                       int port, long first, long devices, int process,
                                       const std::string& out_base, long duration_s) {
  std::vector<std::string> argv;
  if (setup.kind == fleet_kind::floor) {
    argv = {bench.floor};
  } else {
    // The seed is the run number times 100 plus the process: process 2 of run 3 gets 302. Seeds
    // stay distinct as long as a run has at most 100 processes.
    argv = {bench.rtufleet,
            "--id",
            "dev{n:05}",
            "--parser",
            parser_name,
            "--connect-rate",
            "0",
            "--seed",
            std::to_string(bench.run_number * 100 + process),
            "--summary-json",
            out_base + ".json"};
    if (setup.transcript) {
      argv.push_back("--transcript");
      argv.push_back(out_base + ".transcript");
    }
  }
  for (const std::string& a :
       {std::string("--host"), std::string("127.0.0.1"), std::string("--port"),
        std::to_string(port), std::string("--devices"), std::to_string(devices),
        std::string("--first"), std::to_string(first), std::string("--threads"),
        std::to_string(setup.fleet_threads), std::string("--duration"),
        std::to_string(duration_s)}) {
    argv.push_back(a);
  }
  // The second part of the address goes from 10 to 249 with the run number, repeating after 240
  // runs, and the third part is the process. Each process gets eight addresses, which multiplies
  // the source ports it can connect from.
  if (setup.sources) {
    // Addresses of their own for each process of each run, so that no two share source ports.
    const std::string net =
        "127." + std::to_string(10 + bench.run_number % 240) + "." + std::to_string(process) + ".";
    argv.push_back("--source");
    argv.push_back(net + "2-" + net + "9");
  }
  return argv;
}

// Asks all servers first and reads the answers afterwards, so that their snapshots lie close
// together in time and not one round trip apart each. On failure why holds the reason and total
// may cover only some servers. When each is given, it receives the single snapshots in server
// order.
bool gather(std::vector<child_process>& servers, server_snapshot& total, std::string& why,
            std::vector<server_snapshot>* each = nullptr) {
  total = server_snapshot{};
  if (each != nullptr) each->clear();
  for (child_process& s : servers) {
    if (write(s.to_child, "stats\n", 6) != 6) {
      why = "a bench server stopped";
      return false;
    }
  }
  for (child_process& s : servers) {
    const std::optional<std::string> line = read_line(s, 5);
    server_snapshot one;
    if (!line || !parse_snapshot(*line, one)) {
      why = "a bench server did not report";
      return false;
    }
    total.add(one);
    if (each != nullptr) each->push_back(one);
  }
  return true;
}

// Both snapshots must come from the same servers, the earlier one first: the counts are unsigned
// and a swapped pair would wrap around.
histogram_counts histogram_between(const server_snapshot& before, const server_snapshot& after) {
  histogram_counts h{};
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = after.histogram[k] - before.histogram[k];
  return h;
}

}  // namespace

// Does not stop at the first problem once the servers are up: it notes the failure in the result,
// skips the measuring that no longer makes sense, and still goes through the shutdown below.
fleet_result run_fleet(bench_context& bench, const fleet_setup& setup) {
  ++bench.run_number;
  fleet_result result;
  const std::string base = bench.work_dir + "/run" + std::to_string(bench.run_number);
  // The programs end by themselves after this time should nothing stop them. A 30 s login bound, 1
  // s of warmup and a 3 s window with no longer wait give 94 s; the servers get 30 s more, so that
  // they outlast the fleets.
  const long duration_s =
      static_cast<long>(setup.login_bound_s + setup.warmup_s + setup.window_s + setup.longer_s) +
      60;

  std::vector<child_process> servers;
  std::vector<child_process> fleets;
  auto stop_all = [&] {
    for (child_process& f : fleets) {
      if (f.pid > 0) stop_child(f, SIGKILL, 5);
    }
    for (child_process& s : servers) {
      if (s.pid > 0) stop_child(s, SIGKILL, 5);
    }
  };

  // Spreads the remainder over the first processes: 100000 devices over 6 give 16667 to processes
  // 0 to 3 and 16666 to 4 and 5.
  auto share_of = [&](int p) {
    return setup.devices / setup.processes + (p < setup.devices % setup.processes ? 1 : 0);
  };
  std::vector<int> ports;
  for (int p = 0; p < setup.processes; ++p) {
    const long expect = setup.poll_at_login ? 0 : share_of(p);
    servers.push_back(
        start_child({bench.server, "--threads", std::to_string(setup.server_threads),
                     "--interval-ms", std::to_string(setup.interval_ms), "--expect",
                     std::to_string(expect), "--duration", std::to_string(duration_s + 30)},
                    base + "-server" + std::to_string(p), true));
    // A server first writes "port " and a number. Waiting for it makes sure the server is up and
    // gives the fleet the port to connect to.
    const std::optional<std::string> line = read_line(servers.back(), 10);
    if (!line || !line->starts_with("port ")) {
      result.fail("the bench server did not start");
      stop_all();
      return result;
    }
    ports.push_back(std::atoi(line->c_str() + 5));
  }

  // Taken before the first fleet process is started, so login_from_start_s includes the time the
  // processes need to come up.
  const std::int64_t start = now_ns();
  long first = 1;
  std::vector<long> firsts;
  for (int p = 0; p < setup.processes; ++p) {
    // Kept for the check of device numbers after the run. The numbers go on from process to
    // process, so no two processes share one.
    firsts.push_back(first);
    const long share = share_of(p);
    const std::string out_base = base + "-fleet" + std::to_string(p);
    fleets.push_back(start_child(fleet_command(bench, setup, ports[static_cast<std::size_t>(p)],
                                               first, share, p, out_base, duration_s),
                                 out_base, false, {std::string("RTUFLEET_AUTH=") + auth_code}));
    first += share;
  }

  auto fleets_running = [&] {
    for (const child_process& f : fleets) {
      if (!child_running(f)) return false;
    }
    return true;
  };
  auto fleet_rss = [&] {
    long total = 0;
    for (const child_process& f : fleets) total += support::status_kib(f.pid, "VmRSS:");
    return total;
  };
  // Two readings are subtracted and divided by the elapsed time: 6 CPU seconds spent in a 3 s
  // window are 2 cores.
  auto cpu = [](const std::vector<child_process>& group) {
    double total = 0;
    for (const child_process& c : group) total += support::cpu_seconds(c.pid);
    return total;
  };

  // Every device logged in, or the bound passed.
  server_snapshot now;
  std::string why;
  const std::int64_t login_deadline = start + static_cast<std::int64_t>(setup.login_bound_s * 1e9);
  for (;;) {
    if (!gather(servers, now, why)) {
      result.fail(why);
      break;
    }
    // Counts devices that are logged in now, so one that logged in and left again does not help.
    // Tested before the failures below, so a fleet that is complete just as the bound passes still
    // succeeds.
    if (now.live() >= static_cast<std::uint64_t>(setup.devices)) break;
    if (!fleets_running()) {
      result.fail("a fleet process ended before every device logged in");
      break;
    }
    if (now_ns() > login_deadline) {
      result.fail(std::to_string(now.live()) + " of " + std::to_string(setup.devices) +
                  " devices logged in within " + std::to_string(setup.login_bound_s) + " s");
      break;
    }
    sleep_s(0.01);
  }
  result.logged_in = now.live();
  if (now.live() > 0) {
    // Built from the servers' own time stamps, so the 10 ms between polls does not blur it.
    result.login_s = static_cast<double>(now.last_login_ns - now.first_accept_ns) / 1e9;
    result.login_from_start_s = static_cast<double>(now.last_login_ns - start) / 1e9;
  }

  if (result.ok) {
    // Keeps the burst of logins out of the window. The RSS is read only after it, so the figure is
    // that of a fleet already at work.
    sleep_s(setup.warmup_s);
    result.rss_login_kib = fleet_rss();
    server_snapshot before, after;
    // Read just before the first snapshot and again after the second, so the CPU time covers
    // slightly more than the seconds it is divided by.
    const double fleet_cpu = cpu(fleets), server_cpu = cpu(servers);
    if (gather(servers, before, why)) {
      sleep_s(setup.window_s);
      if (gather(servers, after, why)) {
        // The servers' clock readings give the true length of the window, which is longer than the
        // sleep by the time the reports take.
        const double seconds = static_cast<double>(after.now_ns - before.now_ns) / 1e9;
        result.window_answers = after.answers - before.answers;
        result.answers_per_s = static_cast<double>(result.window_answers) / seconds;
        const histogram_counts h = histogram_between(before, after);
        result.p50_us = histogram_percentile(h, 0.50) / 1000;
        result.p99_us = histogram_percentile(h, 0.99) / 1000;
        result.fleet_cores = (cpu(fleets) - fleet_cpu) / seconds;
        result.server_cores = (cpu(servers) - server_cpu) / seconds;
      }
    }
    // Holds text only if one of the two gathers above failed, since a failure during the login
    // would have skipped this block.
    if (!why.empty()) result.fail(why);
    if (result.ok && setup.longer_s > 0) sleep_s(setup.longer_s);
    result.rss_end_kib = fleet_rss();
    if (result.ok && !fleets_running()) result.fail("a fleet process ended during the run");
  }
  // Taken while the fleets are still connected, so the closed count shows devices that left during
  // the run and not those dropped by the shutdown.
  std::vector<server_snapshot> each;
  if (!gather(servers, result.total, why, &each)) result.fail(why);
  // Each server's fleet process logged in with the ids of its share, each once.
  for (std::size_t p = 0; p < each.size() && result.ok; ++p) {
    // With 100000 devices over 6 processes, the second server must have seen the numbers 16668 to
    // 33334.
    const auto low = static_cast<std::uint64_t>(firsts[p]);
    const auto high = low + static_cast<std::uint64_t>(share_of(static_cast<int>(p))) - 1;
    if (each[p].id_low != low || each[p].id_high != high || each[p].repeated_ids != 0) {
      result.fail("fleet process " + std::to_string(p) + " logged in with device numbers " +
                  std::to_string(each[p].id_low) + " to " + std::to_string(each[p].id_high) + " (" +
                  std::to_string(each[p].repeated_ids) + " repeated), not " + std::to_string(low) +
                  " to " + std::to_string(high));
    }
  }

  // The fleets go first, while their servers still answer, so that their exit status reflects
  // SIGTERM and not a lost connection. Anything but exit status 0 within 10 s fails the run.
  for (child_process& f : fleets) {
    const int status = stop_child(f, SIGTERM, 10);
    result.fleet_status.push_back(status);
    if (status == -1) {
      result.fail("a fleet process did not end within 10 s of SIGTERM");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // A death by signal is given as 128 plus its number, as shells do, so signal 11 reads 139.
      result.fail("a fleet process ended with status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
  }
  for (child_process& s : servers) {
    if (write(s.to_child, "quit\n", 5) == 5) wait_child(s, 5);
    stop_child(s, SIGKILL, 5);
  }
  // Done after the fleet has ended, when nothing is written to the files any more. Only the files
  // of process 0 are looked at.
  if (setup.transcript) {
    const std::string out_base = base + "-fleet0";
    std::error_code ignored;
    result.transcript_mib =
        static_cast<double>(std::filesystem::file_size(out_base + ".transcript", ignored)) /
        (1 << 20);
    // The summary's "transcript_dropped": N.
    std::ifstream json(out_base + ".json");
    const std::string text((std::istreambuf_iterator<char>(json)), {});
    const std::size_t at = text.find("\"transcript_dropped\": ");
    // 22 is the length of the searched key with its quotes, colon and space. The value runs up to
    // the next comma, line end or brace, and stays text; a summary without the key gives "?".
    result.transcript_dropped =
        at == std::string::npos ? "?"
                                : text.substr(at + 22, text.find_first_of(",\n}", at) - at - 22);
    // Removed once its size is known, so that transcripts do not pile up over the rounds.
    std::filesystem::remove(out_base + ".transcript", ignored);
  }
  // This check and the next two run only while no failure is noted, so they do not add to an
  // earlier reason.
  if (result.ok && result.window_answers == 0) result.fail("no answers in the window");
  if (result.ok && result.total.bad + result.total.unexpected > 0) {
    result.fail(std::to_string(result.total.bad) + " bad answers, " +
                std::to_string(result.total.unexpected) + " unexpected bytes");
  }
  if (result.ok && result.total.refused > 0) {
    result.fail(std::to_string(result.total.refused) + " logins refused");
  }
  // Shows the last five lines of each fleet process's standard error next to the reason, so a
  // failure can often be understood without opening the files.
  if (!result.ok) {
    std::fprintf(stderr, "%s: %s\n", setup.label.c_str(), result.failure.c_str());
    for (std::size_t p = 0; p < fleets.size(); ++p) {
      const std::string err = base + "-fleet" + std::to_string(p) + ".err";
      const std::string last = tail_of(err, 5);
      if (!last.empty()) std::fprintf(stderr, "  %s:\n%s", err.c_str(), last.c_str());
    }
  }
  return result;
}

// Makes the one-line note of a run, also for a failed one, whose unmeasured figures then show as
// they were left. The main part is cut at 511 characters; the additions after it are not affected.
std::string describe(const fleet_setup& setup, const fleet_result& r) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%s: %llu logged in in %.2f s (%.2f s from the start), %.0f answers/s, p50 %.1f "
                "us, p99 %.1f us, fleet %.2f cores, server %.2f cores, fleet RSS %ld KiB then "
                "%ld KiB, %llu left, %llu heartbeats",
                setup.label.c_str(), static_cast<unsigned long long>(r.logged_in), r.login_s,
                r.login_from_start_s, r.answers_per_s, r.p50_us, r.p99_us, r.fleet_cores,
                r.server_cores, r.rss_login_kib, r.rss_end_kib,
                static_cast<unsigned long long>(r.total.closed),
                static_cast<unsigned long long>(r.total.heartbeats));
  std::string line = text;
  if (setup.transcript) {
    char size[64];
    std::snprintf(size, sizeof size, "; transcript %.1f MiB, ", r.transcript_mib);
    line += size + r.transcript_dropped + " lines dropped";
  }
  // A server that is itself the bottleneck holds both fleets to its own rate.
  if (r.server_cores >= 0.9 * setup.server_threads * setup.processes) {
    line += "; the servers were near their limit";
  }
  if (!r.ok) line += "; FAILED: " + r.failure;
  return line;
}

}  // namespace rtusim::bench
