// rtupoll at fleet scale on loopback: one or several rtupolls sharing a port with --reuse-port,
// polled devices played by rtufleet processes. Once every device has logged in and the ramp has
// settled, two snapshots of the figures (SIGUSR1) a measured window apart give, by difference of
// their counters and histograms, the polls per second sustained and the round trips of that
// window alone; resident memory is read from /proc before the devices come and during the window.
//
//   rtupoll_scale --rtupoll PATH --rtufleet PATH [--devices N] [--processes P] [--seconds S]
//                 [--interval-ms MS] [--connect-rate N] [--threads T] [--fleet-threads T]
//                 [--tls DIR] [--header yes|no]
// --connect-rate: each fleet's (0: as fast as it can; default: its devices over two seconds);
// --threads, --fleet-threads: each rtupoll's and each rtufleet's event loops (default 1 and 2);
// --tls DIR: TLS both ways, from the folder's ca.pem, server.pem and server.key, device.pem and
// device.key. A device has a minute to connect (and with TLS to finish its handshake), so that a
// ramp of handshakes slower than the connects is measured rather than timed out and dialled again.

#include <fcntl.h>
#include <unistd.h>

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

#include "support/proc_status.h"
#include "support/spawn.h"
#include "tools/rtupoll/poll_stats.h"

namespace {

using clock_type = std::chrono::steady_clock;
using rtusim::rtupoll::poll_error;
using rtusim::rtupoll::poll_stats;
using rtusim::tools::histogram;

struct options {
  std::string rtupoll;
  std::string rtufleet;
  long devices = 10000;
  int processes = 1;
  double seconds = 30;
  int interval_ms = 1000;
  long connect_rate = -1;  // -1: the fleet's devices over two seconds
  int threads = 1;
  int fleet_threads = 2;
  std::string tls;  // the certificates' folder; empty: plain TCP
  bool header = true;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "rtupoll_scale: %s\n", why.c_str());
  std::exit(1);
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

struct child {
  pid_t pid = -1;
  std::string out;  // where its standard output goes
};

child start(const std::vector<std::string>& args, const std::string& out,
            const std::vector<std::string>& extra_environment = {}) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open " + out);
  const child c{rtusim::support::spawn_program({args, extra_environment, -1, fd}), out};
  close(fd);
  if (c.pid < 0) fail("cannot start " + args[0]);
  return c;
}

// Asks every rtupoll for its figures so far and adds them up, waiting for each file anew.
poll_stats snapshot(const std::vector<child>& polls, const std::vector<std::string>& jsons) {
  for (const std::string& path : jsons) std::filesystem::remove(path);
  for (const child& c : polls) kill(c.pid, SIGUSR1);
  poll_stats total;
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  for (const std::string& path : jsons) {
    for (;;) {
      std::string why;
      if (const auto stats = rtusim::rtupoll::read_summary_json(file_text(path), why)) {
        total.add(*stats);
        break;
      }
      if (clock_type::now() >= deadline) fail("no snapshot in " + path);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return total;
}

long poll_errors(const poll_stats& s) {
  return s.error_total();
}

options read_options(int argc, char** argv) {
  options o;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string name = argv[k];
    const std::string value = argv[k + 1];
    if (name == "--rtupoll") {
      o.rtupoll = value;
    } else if (name == "--rtufleet") {
      o.rtufleet = value;
    } else if (name == "--devices") {
      o.devices = std::atol(value.c_str());
    } else if (name == "--processes") {
      o.processes = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (name == "--interval-ms") {
      o.interval_ms = std::atoi(value.c_str());
    } else if (name == "--connect-rate") {
      o.connect_rate = std::atol(value.c_str());
    } else if (name == "--threads") {
      o.threads = std::atoi(value.c_str());
    } else if (name == "--fleet-threads") {
      o.fleet_threads = std::atoi(value.c_str());
    } else if (name == "--tls") {
      o.tls = value;
    } else if (name == "--header") {
      o.header = value == "yes";
    } else {
      fail("unknown option " + name);
    }
  }
  if (o.rtupoll.empty() || o.rtufleet.empty() || o.devices < 1 || o.processes < 1) {
    fail(
        "usage: rtupoll_scale --rtupoll PATH --rtufleet PATH [--devices N] [--processes P] "
        "[--seconds S] [--interval-ms MS]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = read_options(argc, argv);
  char dir_template[] = "/tmp/rtupoll-scale-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) fail("cannot make a work folder");
  const std::string dir = dir_template;

  // The rtupolls: the first on a port of the system's choosing, the others on the same port.
  std::vector<child> polls;
  std::vector<std::string> jsons;
  std::string port = "0";
  for (int k = 0; k < o.processes; ++k) {
    jsons.push_back(dir + "/poll" + std::to_string(k) + ".json");
    std::vector<std::string> args = {o.rtupoll, "--port", port, "--reuse-port", "--quiet"};
    args.insert(args.end(), {"--interval-ms", std::to_string(o.interval_ms), "--login-timeout-ms",
                             "60000", "--threads", std::to_string(o.threads)});
    args.insert(args.end(), {"--summary-json", jsons.back()});
    if (!o.tls.empty()) {
      args.insert(args.end(), {"--tls-cert", o.tls + "/server.pem", "--tls-key",
                               o.tls + "/server.key", "--tls-client-ca", o.tls + "/ca.pem"});
    }
    polls.push_back(start(args, dir + "/poll" + std::to_string(k) + ".out"));
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    for (;;) {
      const std::string out = file_text(polls.back().out);
      const std::string prefix = "rtupoll listening on 127.0.0.1:";
      if (const auto at = out.find(prefix);
          at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
        break;
      }
      if (clock_type::now() >= deadline) fail("rtupoll did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss_idle = 0;
  for (const child& c : polls) rss_idle += rtusim::support::status_kib(c.pid, "VmRSS:");

  // The fleets: at most 16 667 devices each (a process holds about 19 000), each over four source
  // addresses of its own, since one address holds only about 28 000 connections to one port. Each
  // spreads its connects over two seconds, as devices that come one by one do: a fleet that comes
  // all at once is polled all at once, every interval, and its round trips are a queue's.
  const long per_fleet = 16667;
  std::vector<child> fleets;
  for (long first = 1, k = 0; first <= o.devices; first += per_fleet, ++k) {
    const long count = std::min(per_fleet, o.devices - first + 1);
    const std::string net = "127.0." + std::to_string(k + 2) + ".";
    const long rate = o.connect_rate >= 0 ? o.connect_rate : std::max(1L, count / 2);
    std::vector<std::string> args = {
        o.rtufleet,           "--port", port, "--devices", std::to_string(count), "--first",
        std::to_string(first)};
    args.insert(args.end(), {"--connect-rate", std::to_string(rate), "--threads",
                             std::to_string(o.fleet_threads), "--source", net + "1-" + net + "4"});
    args.insert(args.end(), {"--reconnect-min-ms", "1000", "--connect-timeout-ms", "60000"});
    if (!o.tls.empty()) {
      args.insert(args.end(), {"--tls", "--tls-ca", o.tls + "/ca.pem", "--tls-cert",
                               o.tls + "/device.pem", "--tls-key", o.tls + "/device.key"});
    }
    fleets.push_back(
        start(args, dir + "/fleet" + std::to_string(k) + ".out", {"RTUFLEET_AUTH=code"}));
  }

  const auto ramp_start = clock_type::now();
  for (;;) {
    const poll_stats now = snapshot(polls, jsons);
    if (now.devices_seen >= o.devices) break;
    if (clock_type::now() - ramp_start > std::chrono::seconds(180)) {
      fail("only " + std::to_string(now.devices_seen) + " devices logged in");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double ramp_s = std::chrono::duration<double>(clock_type::now() - ramp_start).count();
  // The first polls of a ramp wait on fleets still connecting; the window starts after them.
  std::this_thread::sleep_for(std::chrono::seconds(5));

  const poll_stats before = snapshot(polls, jsons);
  const auto window_start = clock_type::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  long rss_busy = 0;
  long hwm = 0;
  for (const child& c : polls) {
    rss_busy += rtusim::support::status_kib(c.pid, "VmRSS:");
    hwm = std::max(hwm, rtusim::support::status_kib(c.pid, "VmHWM:"));
  }
  const poll_stats after = snapshot(polls, jsons);
  const double window_s = std::chrono::duration<double>(clock_type::now() - window_start).count();

  for (const child& c : polls) kill(c.pid, SIGINT);
  poll_stats whole;
  for (std::size_t k = 0; k < polls.size(); ++k) {
    rtusim::support::wait_or_kill(polls[k].pid, 60000);
    std::string why;
    const auto stats = rtusim::rtupoll::read_summary_json(file_text(jsons[k]), why);
    if (!stats) fail(jsons[k] + ": " + why);
    whole.add(*stats);
  }
  for (const child& c : fleets) kill(c.pid, SIGINT);
  for (const child& c : fleets) rtusim::support::wait_or_kill(c.pid, 60000);

  const histogram window = rtusim::tools::recorded_between(before.round_trips, after.round_trips);
  const long polls_in_window = after.requests - before.requests;
  const auto us = [&](double fraction) {
    return static_cast<double>(window.value_at(fraction)) / 1000;
  };
  if (o.header) {
    std::printf(
        "| devices | rtupolls | window | polls/s | good answers | errors | p50 | p99 | max | RSS "
        "per device | ramp |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  std::printf(
      "| %ld | %d | %.1f s | %.0f | %ld | %ld | %.1f us | %.1f us | %.1f us | %.0f B | %.1f s |\n",
      o.devices, o.processes, window_s, static_cast<double>(polls_in_window) / window_s,
      after.good - before.good, poll_errors(after) - poll_errors(before), us(0.5), us(0.99),
      us(1.0), static_cast<double>(rss_busy - rss_idle) * 1024 / static_cast<double>(o.devices),
      ramp_s);
  std::fprintf(
      stderr,
      "whole run: %ld logins (%ld failed, %ld refused), %ld requests, %ld good, errors %ld "
      "(late %ld, no answer %ld), abandoned %ld; rtupoll resident %ld KiB idle, %ld KiB "
      "busy in all, peak %ld KiB in one\n",
      whole.devices_seen, whole.devices_failed, whole.logins_refused, whole.requests, whole.good,
      whole.error_total(), whole.errors[static_cast<std::size_t>(poll_error::late)],
      whole.errors[static_cast<std::size_t>(poll_error::no_answer)], whole.abandoned, rss_idle,
      rss_busy, hwm);
  std::filesystem::remove_all(dir);
  return 0;
}
