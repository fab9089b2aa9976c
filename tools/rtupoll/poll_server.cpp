#include "tools/rtupoll/poll_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "link/heartbeat.h"
#include "link/login.h"
#include "link/reply.h"
#include "modbus/hex.h"
#include "modbus/master.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"

namespace rtusim::rtupoll {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t shown_values = 16;  // values printed per answer; the rest are counted
constexpr std::size_t shown_bytes = 64;   // bytes of a wrong answer printed in hexadecimal

struct device {
  net::socket_handle socket = net::no_socket;
  std::string peer;
  std::string name;  // "product (peer)" once logged in
  bool logged_in = false;
  clock::time_point login_deadline;
  std::vector<std::uint8_t> input;            // received and not yet read
  std::deque<clock::time_point> outstanding;  // send times of the requests awaiting answers
  clock::time_point next_poll;
  long polls_sent = 0;
  bool closed = false;
};

// The signal handler's only job is to wake the event loop through this pipe.
int stop_pipe_write = -1;

extern "C" void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(stop_pipe_write, &byte, 1);
}

std::string hex_of(const std::uint8_t* data, std::size_t length) {
  std::string text;
  modbus::append_hex(text, data, std::min(length, shown_bytes));
  if (length > shown_bytes) text += "... (" + std::to_string(length) + " bytes)";
  return text;
}

std::string_view function_name(int function) {
  switch (function) {
    case 1:
      return "coils";
    case 2:
      return "discrete inputs";
    case 3:
      return "holding registers";
    default:
      return "input registers";
  }
}

class poll_server {
 public:
  explicit poll_server(const poll_settings& settings)
      : settings_(settings),
        request_(modbus::make_read_request(static_cast<std::uint8_t>(settings.unit),
                                           static_cast<std::uint8_t>(settings.function),
                                           settings.address, settings.count)) {}

  int run();

 private:
  void say(const std::string& line) const {
    if (settings_.quiet) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void accept_devices(clock::time_point now);
  void read_from(device& d, clock::time_point now);
  void read_login(device& d, clock::time_point now);
  void read_answers(device& d, clock::time_point now);
  void report_answer(device& d, std::span<const std::uint8_t> frame, clock::time_point now);
  void fail_poll(device& d, poll_error error, const std::string& detail);
  // The oldest outstanding poll is over, answered or not; the next waits the interval.
  void end_poll(device& d, clock::time_point now);
  // Closes the device once all its polls are done; true when it did.
  bool close_if_done(device& d);
  void run_timers(device& d, clock::time_point now);
  void close_device(device& d, const std::string& why);
  bool polls_done(const device& d) const {
    return settings_.polls > 0 && d.polls_sent >= settings_.polls && d.outstanding.empty();
  }
  // Polls are left and fewer than the allowed requests are outstanding.
  bool has_room_for_a_poll(const device& d) const {
    return !stopping_ && (settings_.polls == 0 || d.polls_sent < settings_.polls) &&
           static_cast<int>(d.outstanding.size()) < settings_.in_flight;
  }
  bool finished() const;
  int wait_ms(clock::time_point now) const;

  const poll_settings& settings_;
  const modbus::request_frame request_;
  net::socket_handle listener_ = net::no_socket;
  std::list<device> devices_;
  long devices_done_ = 0;  // devices that had all their polls, or left before
  bool stopping_ = false;  // a stop signal came: no new polls, the outstanding ones are awaited
  poll_stats stats_;
};

void poll_server::accept_devices(clock::time_point now) {
  for (;;) {
    std::string peer;
    const net::socket_handle socket = net::tcp_accept(listener_, peer);
    if (socket == net::no_socket) return;
    device& d = devices_.emplace_back();
    d.socket = socket;
    d.peer = peer;
    d.name = peer;
    d.login_deadline = now + milliseconds(settings_.login_timeout_ms);
  }
}

void poll_server::close_device(device& d, const std::string& why) {
  if (d.closed) return;
  say(d.name + ": " + why);
  net::tcp_close(d.socket);
  d.closed = true;
  if (!d.logged_in) {
    ++stats_.logins_refused;
    return;
  }
  if (!polls_done(d)) {
    ++stats_.devices_failed;
    for (std::size_t k = 0; k < d.outstanding.size(); ++k) stats_.count(poll_error::closed);
  }
  ++devices_done_;
}

void poll_server::read_from(device& d, clock::time_point now) {
  // A bounded number of reads per wake-up, so that a device that floods the link cannot keep the
  // loop from the others.
  constexpr int reads_per_turn = 16;
  std::uint8_t chunk[65536];
  for (int turn = 0; turn < reads_per_turn; ++turn) {
    int error = 0;
    const int received = net::tcp_receive(d.socket, chunk, sizeof chunk, error);
    if (received == 0) break;
    if (received < 0) {
      close_device(d, error == 0 ? "left" : "link failed");
      return;
    }
    d.input.insert(d.input.end(), chunk, chunk + received);
    if (d.logged_in) {
      read_answers(d, now);
    } else {
      read_login(d, now);
    }
    if (d.closed) return;
  }
}

void poll_server::read_login(device& d, clock::time_point now) {
  const std::string_view stream(reinterpret_cast<const char*>(d.input.data()), d.input.size());
  const link::device_login login = link::read_login(stream);
  switch (login.status) {
    case link::login_status::incomplete:
      return;
    case link::login_status::malformed:
      close_device(d, "refused: malformed login (" + std::to_string(d.input.size()) + " bytes)");
      return;
    case link::login_status::too_long:
      close_device(
          d, "refused: login longer than " + std::to_string(link::max_login_length) + " bytes");
      return;
    case link::login_status::complete:
      break;
  }
  if (settings_.auth && !link::codes_match(login.code, *settings_.auth)) {
    close_device(d, "refused: wrong authentication code");
    return;
  }
  d.logged_in = true;
  d.name = login.product + " (" + d.peer + ")";
  d.next_poll = now;
  ++stats_.devices_seen;
  say(d.name + ": logged in, product " + login.product + ", parser " + login.parser);
  d.input.erase(d.input.begin(), d.input.begin() + static_cast<std::ptrdiff_t>(login.length));
  read_answers(d, now);
}

void poll_server::fail_poll(device& d, poll_error error, const std::string& detail) {
  stats_.count(error);
  say(d.name + ": " + std::string(poll_error_name(error)) + (detail.empty() ? "" : ": " + detail));
}

void poll_server::report_answer(device& d, std::span<const std::uint8_t> frame,
                                clock::time_point now) {
  const double round_trip_us =
      std::chrono::duration<double, std::micro>(now - d.outstanding.front()).count();
  stats_.round_trips_us.push_back(round_trip_us);
  ++stats_.good;
  if (settings_.quiet) return;

  const std::vector<std::uint16_t> values = modbus::answer_values(request_, frame);
  std::string line = d.name + ": " + std::string(function_name(settings_.function)) + " " +
                     std::to_string(settings_.address) + "-" +
                     std::to_string(settings_.address + values.size() - 1) + ":";
  for (std::size_t k = 0; k < std::min(values.size(), shown_values); ++k) {
    line += ' ';
    line += std::to_string(values[k]);
  }
  if (values.size() > shown_values) {
    line += " ... (" + std::to_string(values.size() - shown_values) + " more)";
  }
  char rtt[48];
  std::snprintf(rtt, sizeof rtt, " in %.3f ms", round_trip_us / 1000);
  say(line + rtt);
}

void poll_server::end_poll(device& d, clock::time_point now) {
  d.outstanding.pop_front();
  d.next_poll = now + milliseconds(settings_.interval_ms);
}

bool poll_server::close_if_done(device& d) {
  if (!polls_done(d)) return false;
  close_device(d, std::to_string(d.polls_sent) + " polls done");
  return true;
}

void poll_server::read_answers(device& d, clock::time_point now) {
  std::size_t offset = 0;
  while (offset < d.input.size()) {
    const std::span<const std::uint8_t> rest(d.input.data() + offset, d.input.size() - offset);
    const link::reply reply = link::read_reply(request_, rest);
    if (d.outstanding.empty() && reply.kind != link::reply_kind::heartbeat &&
        !link::is_heartbeat_prefix(rest)) {
      fail_poll(d, poll_error::unexpected, hex_of(rest.data(), rest.size()));
      offset = d.input.size();
      break;
    }
    if (reply.kind == link::reply_kind::incomplete) break;
    const auto frame = rest.first(reply.length);
    offset += reply.length;
    if (reply.kind == link::reply_kind::heartbeat) {
      ++stats_.heartbeats;
      say(d.name + ": heartbeat");
      continue;
    }
    if (reply.status == modbus::answer_status::good) {
      report_answer(d, frame, now);
    } else {
      static constexpr poll_error errors[] = {poll_error::exception, poll_error::wrong_unit,
                                              poll_error::wrong_function,
                                              poll_error::bad_byte_count, poll_error::bad_crc};
      const auto first_error = static_cast<std::size_t>(modbus::answer_status::exception);
      fail_poll(d, errors[static_cast<std::size_t>(reply.status) - first_error],
                hex_of(frame.data(), frame.size()));
    }
    end_poll(d, now);
  }
  d.input.erase(d.input.begin(), d.input.begin() + static_cast<std::ptrdiff_t>(offset));
  close_if_done(d);
}

void poll_server::run_timers(device& d, clock::time_point now) {
  if (!d.logged_in) {
    if (now >= d.login_deadline) {
      close_device(
          d, "refused: no login within " + std::to_string(settings_.login_timeout_ms) + " ms");
    }
    return;
  }
  if (!d.outstanding.empty() && now >= d.outstanding.front() + milliseconds(settings_.timeout_ms)) {
    if (d.input.empty() || link::is_heartbeat_prefix(d.input)) {
      fail_poll(d, poll_error::no_answer, "");
    } else {
      fail_poll(d, poll_error::short_answer, hex_of(d.input.data(), d.input.size()));
    }
    d.input.clear();
    end_poll(d, now);
    if (close_if_done(d)) return;
  }
  while (has_room_for_a_poll(d) && now >= d.next_poll) {
    if (net::tcp_send(d.socket, request_.data(), request_.size()) < 0) {
      close_device(d, "link failed");
      return;
    }
    ++d.polls_sent;
    ++stats_.requests;
    d.outstanding.push_back(now);
    if (settings_.interval_ms > 0) d.next_poll = now + milliseconds(settings_.interval_ms);
  }
}

bool poll_server::finished() const {
  if (stopping_) {
    return std::none_of(devices_.begin(), devices_.end(),
                        [](const device& d) { return !d.outstanding.empty(); });
  }
  if (settings_.polls == 0) return false;
  if (settings_.devices > 0) return devices_done_ >= settings_.devices;
  return devices_done_ > 0 && devices_.empty();
}

int poll_server::wait_ms(clock::time_point now) const {
  clock::time_point next = now + std::chrono::hours(1);
  for (const device& d : devices_) {
    if (!d.logged_in) {
      next = std::min(next, d.login_deadline);
      continue;
    }
    if (!d.outstanding.empty()) {
      next = std::min(next, d.outstanding.front() + milliseconds(settings_.timeout_ms));
    }
    if (has_room_for_a_poll(d)) next = std::min(next, d.next_poll);
  }
  const auto left = std::chrono::ceil<milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 3600000));
}

int poll_server::run() {
  listener_ = net::tcp_listen(settings_.host.c_str(), settings_.port, 1024);
  if (listener_ == net::no_socket) {
    std::fprintf(stderr, "rtupoll: cannot listen on %s:%d\n", settings_.host.c_str(),
                 settings_.port);
    return 2;
  }
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return 2;
  stop_pipe_write = stop_pipe[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::printf("rtupoll listening on %s:%d\n", settings_.host.c_str(),
              net::tcp_local_port(listener_));
  std::fflush(stdout);

  std::vector<pollfd> watched;
  std::vector<device*> watched_devices;
  while (!finished()) {
    watched.assign({{stop_pipe[0], POLLIN, 0}, {static_cast<int>(listener_), POLLIN, 0}});
    watched_devices.clear();
    for (device& d : devices_) {
      watched.push_back({static_cast<int>(d.socket), POLLIN, 0});
      watched_devices.push_back(&d);
    }
    const int ready = ::poll(watched.data(), watched.size(), wait_ms(clock::now()));
    if (ready < 0 && errno != EINTR) break;
    const clock::time_point now = clock::now();
    if (ready > 0) {
      if ((watched[0].revents & POLLIN) != 0) {
        // A second signal stops at once, without waiting for the outstanding answers.
        char signals[16];
        const ssize_t count = read(stop_pipe[0], signals, sizeof signals);
        if (stopping_ || count > 1) break;
        stopping_ = true;
      }
      for (std::size_t k = 0; k < watched_devices.size(); ++k) {
        if (watched[k + 2].revents != 0) read_from(*watched_devices[k], now);
      }
      if ((watched[1].revents & POLLIN) != 0) accept_devices(now);
    }
    for (device& d : devices_) {
      if (!d.closed) run_timers(d, now);
    }
    devices_.remove_if([](const device& d) { return d.closed; });
  }

  for (device& d : devices_) net::tcp_close(d.socket);
  net::tcp_close(listener_);
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  std::fputs(summary_text(stats_).c_str(), stdout);
  std::fflush(stdout);
  return exit_status(stats_);
}

}  // namespace

int run_poll_server(const poll_settings& settings) {
  return poll_server(settings).run();
}

}  // namespace rtusim::rtupoll
