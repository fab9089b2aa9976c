// A million devices and their server on one machine, from two commands: rtupoll --workers and
// rtufleet --workers, logged in with --connect-rate 0, then a window of polls every interval.
// Once every device has logged in and had its first poll, two snapshots of every worker's figures
// (rtupoll's by SIGUSR1, rtufleet's as each worker writes them once a second) a window apart
// give, by difference of their counters and histograms, the polls, errors and reconnects of that
// window alone and its round trips. The machine's available memory is read before anything
// starts and at the end of the window, resident memory and CPU time from /proc. It runs within a
// bound, kills only the processes it started, and refuses to start without the memory it needs.
//
//   rtusim_million_bench --rtupoll PATH --rtufleet PATH [--devices N] [--workers N|auto]
//                        [--interval-ms MS] [--window-s S] [--login-limit-s S]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/proc_status.h"
#include "support/spawn.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtupoll/poll_stats.h"

namespace {

using clock_type = std::chrono::steady_clock;
using rtusim::fleet::fleet_figures;
using rtusim::rtupoll::poll_error;
using rtusim::rtupoll::poll_stats;
using rtusim::tools::histogram;

// The machine's memory a device takes at most, both sides and the kernel's together, with room.
constexpr std::uint64_t bytes_needed_per_device = 14 * 1024;

struct options {
  std::string rtupoll;
  std::string rtufleet;
  long devices = 1000000;
  std::string workers = "auto";
  int interval_ms = 10000;
  double window_s = 60;
  double login_limit_s = 120;
};

std::vector<pid_t> started;  // the parents; their workers end with them

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "rtusim_million_bench: %s\n", why.c_str());
  for (const pid_t pid : started) rtusim::support::stop_process(pid, SIGTERM, 30000);
  std::exit(1);
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

pid_t start(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& environment = {}) {
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) fail("cannot open " + out);
  const pid_t pid = rtusim::support::spawn_program({.args = args,
                                                    .extra_environment = environment,
                                                    .out = out_fd,
                                                    .err = err_fd,
                                                    .dies_with_parent = true});
  close(out_fd);
  close(err_fd);
  if (pid < 0) fail("cannot start " + args[0]);
  started.push_back(pid);
  return pid;
}

// A worker: its process and the file its figures go to, as its command line names it.
struct worker {
  pid_t pid = -1;
  std::string figures;
};

std::vector<worker> workers_of(pid_t parent, std::size_t expected) {
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<worker> found;
    for (const pid_t pid : rtusim::support::child_processes(parent)) {
      const std::vector<std::string> args = rtusim::support::command_line(pid);
      const auto at = std::find(args.begin(), args.end(), "--summary-json");
      if (at != args.end() && at + 1 != args.end()) found.push_back({pid, *(at + 1)});
    }
    if (found.size() >= expected && expected > 0) return found;
    if (clock_type::now() >= deadline) {
      fail("found " + std::to_string(found.size()) + " workers, not " + std::to_string(expected));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The count a parent says it starts on standard error ("rtupoll: 51 workers").
std::size_t worker_count(const std::string& err_path, const std::string& prefix) {
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string err = file_text(err_path);
    if (const auto at = err.find(prefix); at != std::string::npos) {
      return static_cast<std::size_t>(std::atol(err.c_str() + at + prefix.size()));
    }
    if (clock_type::now() >= deadline) fail("no worker count in " + err_path + ": " + err);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every worker's figures from after now: the file is removed, the worker asked for a snapshot
// (signal 0 for one that writes its figures each second anyway), and its next file read.
std::vector<std::string> snapshot(const std::vector<worker>& workers, int signal_number) {
  for (const worker& w : workers) std::filesystem::remove(w.figures);
  if (signal_number != 0) {
    for (const worker& w : workers) kill(w.pid, signal_number);
  }
  std::vector<std::string> texts;
  const auto deadline = clock_type::now() + std::chrono::seconds(20);
  for (const worker& w : workers) {
    for (;;) {
      std::string text = file_text(w.figures);
      if (!text.empty() && text.back() == '\n') {
        texts.push_back(std::move(text));
        break;
      }
      if (clock_type::now() >= deadline) fail("no figures in " + w.figures);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return texts;
}

poll_stats poll_total(const std::vector<std::string>& texts) {
  poll_stats total;
  for (const std::string& text : texts) {
    std::string why;
    if (const auto stats = rtusim::rtupoll::read_summary_json(text, why)) total.add(*stats);
  }
  return total;
}

fleet_figures fleet_total(const std::vector<std::string>& texts) {
  fleet_figures total;
  for (const std::string& text : texts) {
    std::string why;
    if (const auto figures = rtusim::fleet::read_summary_json(text, why)) total.add(*figures);
  }
  return total;
}

// Devices logged in as rtupoll's workers last wrote, without asking them.
long logged_in(const std::vector<worker>& workers) {
  long total = 0;
  for (const worker& w : workers) {
    std::string why;
    if (const auto stats = rtusim::rtupoll::read_summary_json(file_text(w.figures), why)) {
      total += stats->devices_seen;
    }
  }
  return total;
}

double cpu_of(pid_t parent, const std::vector<worker>& workers) {
  double seconds = rtusim::support::cpu_seconds(parent);
  for (const worker& w : workers) seconds += rtusim::support::cpu_seconds(w.pid);
  return seconds;
}

long kib_of(pid_t parent, const std::vector<worker>& workers, const char* field) {
  long kib = rtusim::support::status_kib(parent, field);
  for (const worker& w : workers) kib += rtusim::support::status_kib(w.pid, field);
  return kib;
}

long lost(const poll_stats& s) {
  return s.errors[static_cast<std::size_t>(poll_error::no_answer)] +
         s.errors[static_cast<std::size_t>(poll_error::short_answer)] +
         s.errors[static_cast<std::size_t>(poll_error::closed)];
}

// The kernel's own memory in KiB (Slab and page tables of /proc/meminfo): the sockets' part of
// the all-in figure, which other processes' user memory does not move.
long kernel_kib() {
  std::ifstream meminfo("/proc/meminfo");
  long total = 0;
  for (std::string line; std::getline(meminfo, line);) {
    for (const char* field : {"Slab:", "PageTables:"}) {
      if (line.starts_with(field)) total += std::atol(line.c_str() + std::strlen(field));
    }
  }
  return total;
}

const char* met(bool yes) {
  return yes ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  CLI::App app{"rtusim_million_bench: a million devices and their rtupolls on this machine"};
  app.add_option("--rtupoll", o.rtupoll)->required();
  app.add_option("--rtufleet", o.rtufleet)->required();
  app.add_option("--devices", o.devices)->check(CLI::Range(1L, 1000000L));
  app.add_option("--workers", o.workers, "of each side: N or auto");
  app.add_option("--interval-ms", o.interval_ms)->check(CLI::Range(100, 600000));
  app.add_option("--window-s", o.window_s)->check(CLI::Range(1.0, 600.0));
  app.add_option("--login-limit-s", o.login_limit_s)->check(CLI::Range(1.0, 600.0));
  CLI11_PARSE(app, argc, argv);

  const std::optional<std::uint64_t> available_before = rtusim::platform::available_memory();
  const long kernel_before = kernel_kib();
  const std::uint64_t needed = static_cast<std::uint64_t>(o.devices) * bytes_needed_per_device;
  const auto gib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 30); };
  if (!available_before || *available_before < needed) {
    std::printf(
        "%ld devices need about %.1f GiB of available memory; this machine has %.1f GiB "
        "now: not run\n",
        o.devices, gib(needed), available_before ? gib(*available_before) : 0.0);
    return 1;
  }
  std::printf("%ld devices, workers %s, polled every %d ms, a %.0f s window; %.1f GiB available\n",
              o.devices, o.workers.c_str(), o.interval_ms, o.window_s, gib(*available_before));
  std::fflush(stdout);

  char dir_template[] = "/tmp/rtusim-million-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) fail("cannot make a work folder");
  const std::string dir = dir_template;

  const pid_t poll = start({o.rtupoll, "--workers", o.workers, "--port", "0", "--quiet",
                            "--interval-ms", std::to_string(o.interval_ms), "--login-timeout-ms",
                            "60000", "--summary-json", dir + "/poll.json"},
                           dir + "/poll.out", dir + "/poll.err");
  std::string port;
  for (const auto deadline = clock_type::now() + std::chrono::seconds(30);;) {
    const std::string out = file_text(dir + "/poll.out");
    const std::string prefix = "rtupoll listening on 127.0.0.1:";
    if (const auto at = out.find(prefix);
        at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
      break;
    }
    if (clock_type::now() >= deadline)
      fail("rtupoll did not listen: " + file_text(dir + "/poll.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<worker> polls = workers_of(poll, worker_count(dir + "/poll.err", "rtupoll: "));

  const auto fleet_start = clock_type::now();
  const pid_t fleet =
      start({o.rtufleet, "--port", port, "--devices", std::to_string(o.devices), "--workers",
             o.workers, "--connect-rate", "0", "--summary-json", dir + "/fleet.json"},
            dir + "/fleet.out", dir + "/fleet.err", {"RTUFLEET_AUTH=code"});
  const std::vector<worker> fleets =
      workers_of(fleet, worker_count(dir + "/fleet.err", "rtufleet: "));

  long in = 0;
  while ((in = logged_in(polls)) < o.devices) {
    if (clock_type::now() - fleet_start > std::chrono::duration<double>(o.login_limit_s)) {
      fail("only " + std::to_string(in) + " of " + std::to_string(o.devices) +
           " devices logged in after " + std::to_string(o.login_limit_s) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // rtupoll's workers write their figures once a second: the login time is known to that.
  const double login_s = std::chrono::duration<double>(clock_type::now() - fleet_start).count();

  // Each device's first poll falls in the interval after its login: the window starts after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms + 2000));
  // rtufleet's figures come within a second, rtupoll's at once: the window is rtupoll's.
  const fleet_figures fleet_before = fleet_total(snapshot(fleets, 0));
  // A snapshot of 53 busy workers takes up to seconds to gather: the window runs from the middle of
  // the one to the middle of the other.
  const auto middle = [](clock_type::time_point from, clock_type::time_point to) {
    return from + (to - from) / 2;
  };
  const auto asked_before = clock_type::now();
  const poll_stats poll_before = poll_total(snapshot(polls, SIGUSR1));
  const auto window_start = clock_type::now();
  const auto before_at = middle(asked_before, window_start);
  const double poll_cpu_before = cpu_of(poll, polls);
  const double fleet_cpu_before = cpu_of(fleet, fleets);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.window_s));
  const double cpu_s = std::chrono::duration<double>(clock_type::now() - window_start).count();
  const double poll_cores = (cpu_of(poll, polls) - poll_cpu_before) / cpu_s;
  const double fleet_cores = (cpu_of(fleet, fleets) - fleet_cpu_before) / cpu_s;
  const auto asked_after = clock_type::now();
  const poll_stats poll_after = poll_total(snapshot(polls, SIGUSR1));
  const double window_s =
      std::chrono::duration<double>(middle(asked_after, clock_type::now()) - before_at).count();
  const fleet_figures fleet_after = fleet_total(snapshot(fleets, 0));
  const std::optional<std::uint64_t> available_after = rtusim::platform::available_memory();
  const long kernel_after = kernel_kib();
  const long poll_rss = kib_of(poll, polls, "VmRSS:");
  const long fleet_rss = kib_of(fleet, fleets, "VmRSS:");
  const long poll_anon = kib_of(poll, polls, "RssAnon:");
  const long fleet_anon = kib_of(fleet, fleets, "RssAnon:");

  kill(poll, SIGTERM);
  const int poll_status = rtusim::support::wait_or_kill(poll, 60000);
  kill(fleet, SIGTERM);
  const int fleet_status = rtusim::support::wait_or_kill(fleet, 60000);
  started.clear();

  const histogram window =
      rtusim::tools::recorded_between(poll_before.round_trips, poll_after.round_trips);
  const auto ms = [&](double fraction) {
    return static_cast<double>(window.value_at(fraction)) / 1e6;
  };
  const long requests = poll_after.requests - poll_before.requests;
  const double polls_per_s = static_cast<double>(requests) / window_s;
  const long errors = poll_after.error_total() - poll_before.error_total();
  const long lost_polls = lost(poll_after) - lost(poll_before);
  const long reconnects = static_cast<long>(fleet_after.logins - fleet_before.logins) +
                          (poll_after.connections - poll_before.connections);
  const double wanted_per_s = static_cast<double>(o.devices) * 1000 / o.interval_ms;
  const double used_bytes = available_after ? static_cast<double>(*available_before) -
                                                  static_cast<double>(*available_after)
                                            : 0;
  const double all_in_kib = used_bytes / 1024 / static_cast<double>(o.devices);
  const auto user_kib = [&](long kib) {
    return static_cast<double>(kib) / static_cast<double>(o.devices);
  };

  std::printf("\n| measure | goal | measured | |\n|---|---|---|---|\n");
  std::printf("| all logged in | <= 30 s | %.1f s | %s |\n", login_s, met(login_s <= 30));
  std::printf(
      "| polls in the window | %.0f/s, 0 errors, 0 lost, 0 reconnects | %.0f/s, %ld errors, "
      "%ld lost, %ld reconnects | %s |\n",
      wanted_per_s, polls_per_s, errors, lost_polls, reconnects,
      met(polls_per_s >= wanted_per_s * 0.99 && errors == 0 && lost_polls == 0 && reconnects == 0));
  std::printf(
      "| round trip in the window | p50 <= 2 ms, p99 <= 20 ms | p50 %.2f ms, p99 %.2f ms, "
      "max %.1f ms | %s |\n",
      ms(0.5), ms(0.99), ms(1.0), met(ms(0.5) <= 2 && ms(0.99) <= 20));
  std::printf(
      "| memory, all in (available before and after) | <= 10 KiB per device | %.2f KiB "
      "per device (%.2f GiB) | %s |\n",
      all_in_kib, used_bytes / (1 << 30), met(all_in_kib <= 10));
  // On a machine shared with other work, the programs' own memory and the kernel's growth (the
  // sockets, their epoll entries, the page tables) are the figure other processes do not move.
  const double parts_kib =
      user_kib(fleet_anon) + user_kib(poll_anon) + user_kib(kernel_after - kernel_before);
  std::printf(
      "| memory, all in (the programs' own and the kernel's growth) | <= 10 KiB per device | "
      "%.2f KiB per device (kernel %.2f) | %s |\n",
      parts_kib, user_kib(kernel_after - kernel_before), met(parts_kib <= 10));
  // The goal is judged on each process's own memory: the resident figure counts the program's
  // and the libraries' pages, which the workers share, once in every worker.
  std::printf(
      "| user-space memory (private; resident) | <= 2 KiB per device on each side | "
      "rtufleet %.2f; %.2f KiB, rtupoll %.2f; %.2f KiB | %s |\n",
      user_kib(fleet_anon), user_kib(fleet_rss), user_kib(poll_anon), user_kib(poll_rss),
      met(user_kib(fleet_anon) <= 2 && user_kib(poll_anon) <= 2));
  std::printf("| CPU in the window | the cores it used | rtufleet %.2f, rtupoll %.2f cores | |\n",
              fleet_cores, poll_cores);
  std::printf(
      "\n%zu rtupoll workers, %zu rtufleet workers; window %.1f s, %ld polls, %ld good; "
      "rtupoll exited %d, rtufleet %d\n",
      polls.size(), fleets.size(), window_s, requests, poll_after.good - poll_before.good,
      WIFEXITED(poll_status) ? WEXITSTATUS(poll_status) : -1,
      WIFEXITED(fleet_status) ? WEXITSTATUS(fleet_status) : -1);
  std::printf("rtupoll's summary:\n%s\nrtufleet's summary:\n%s",
              file_text(dir + "/poll.out").c_str(), file_text(dir + "/fleet.out").c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
