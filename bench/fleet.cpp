// The fleet benchmark: many devices from one process, measured by a bench server that keeps one
// read request outstanding per device, beside the floor (the least a fleet must do, on the same
// Asio event loops: log in, answer every 8 bytes with 9, nothing else).
//
//   rtusim_fleet_bench [--smoke] [--rtufleet PATH | --floor-only]
//                      [--only single|six|paced|transcript] [--rounds R]
//       runs the measures and prints the table
//   rtusim_fleet_bench serve [--port P] [--threads T] [--interval-ms I] [--expect N]
//                      [--duration S]
//       the bench server; its commands come on standard input ("stats", "quit")
//   rtusim_fleet_bench floor --port P --devices N [--first F] [--threads T] [--source A-B|A,B]
//       the floor fleet
//
// The measures start the servers and fleets as processes of their own, since one process holds at
// most 20 000 descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/heartbeat.h"
#include "link/login.h"
#include "modbus/crc16.h"
#include "modbus/master.h"
#include "tools/common/histogram.h"

namespace {

using round_trip_histogram = rtusim::tools::histogram;
// The buckets of tools::histogram as plain counts, so that threads can bump them without a lock and
// snapshots can be sent between processes and taken from each other.
using histogram_counts = std::array<std::uint64_t, round_trip_histogram::bucket_count>;

// The value at the fraction of the counted values (see value_at); 0 when none.
double histogram_percentile(const histogram_counts& counts, double fraction) {
  // Puts the counts into a temporary tools::histogram, so that the ranking within buckets is done
  // by value_at and not a second time here.
  round_trip_histogram h;
  std::size_t first = counts.size();
  std::size_t last = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] == 0) continue;
    h.add_to_bucket(k, counts[k]);
    first = std::min(first, k);
    last = k;
  }
  // With no count set, first keeps its starting value, which no bucket index can equal, so the
  // empty case leaves before bucket_low is asked about it.
  if (first == counts.size()) return 0;
  // The range runs from the lowest value of the first filled bucket to the highest value of the
  // last one. The - 1 is needed because low + width is already the first value of the next bucket.
  h.set_range(
      round_trip_histogram::bucket_low(first),
      round_trip_histogram::bucket_low(last) + round_trip_histogram::bucket_width(last) - 1);
  return static_cast<double>(h.value_at(fraction));
}

// One code for both sides: the server checks logins against it, the floor fleet puts it in its
// login text, and run_main hands it to rtufleet through the environment.
const char* const auth_code = "code";
const char* const parser_name = "bench";

// CLOCK_MONOTONIC counts from one origin for the whole machine, so times taken in a server process
// can be subtracted from times taken in the bench process. run_fleet does so with last_login_ns
// and start.
std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void sleep_s(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The open-file soft limit raised to the hard one, as rtufleet does for itself.
void raise_descriptor_limit() {
  // The limit belongs to the process and lasts for its lifetime. When either call fails the old
  // limit simply stays, and the later socket calls show the shortage.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// "--name value" pairs after the mode word; a flag without value maps to "".
struct arguments {
  // Kept in command-line order. find returns the first match, so of a repeated option the first
  // one counts.
  std::vector<std::pair<std::string, std::string>> pairs;

  const std::string* find(std::string_view name) const {
    for (const auto& [key, value] : pairs) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::string text(std::string_view name, std::string fallback) const {
    const std::string* value = find(name);
    return value != nullptr ? *value : fallback;
  }
  long number(std::string_view name, long fallback) const {
    const std::string* value = find(name);
    // The fallback serves only an absent option. A value that strtol can't read gives 0, as does
    // the empty value of an option at the end of the line.
    return value != nullptr ? std::strtol(value->c_str(), nullptr, 10) : fallback;
  }
};

// Walks argv from the given index. A name listed in flags stands alone, while any other name takes
// the next word as its value, even a word that itself begins with "--".
arguments read_arguments(int argc, char** argv, int from, const std::vector<std::string>& flags) {
  arguments args;
  for (int k = from; k < argc; ++k) {
    std::string name = argv[k];
    if (std::find(flags.begin(), flags.end(), name) != flags.end() || k + 1 == argc) {
      args.pairs.emplace_back(name, "");
    } else {
      args.pairs.emplace_back(name, argv[++k]);
    }
  }
  return args;
}

// "127.0.0.2-127.0.0.9" or "a,b,c": addresses in host order; empty when the text is not one.
std::vector<std::uint32_t> read_source_list(const std::string& text) {
  std::vector<std::uint32_t> addresses;
  // inet_pton gives network byte order. The addresses are turned to host order so that a range can
  // be compared and counted through as plain integers.
  auto parse = [](const std::string& one, std::uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, one.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
  };
  const std::size_t dash = text.find('-');
  if (dash != std::string::npos) {
    std::uint32_t low = 0, high = 0;
    if (!parse(text.substr(0, dash), low) || !parse(text.substr(dash + 1), high) || high < low) {
      return {};
    }
    for (std::uint32_t a = low; a <= high; ++a) addresses.push_back(a);
    return addresses;
  }
  std::stringstream list(text);
  for (std::string one; std::getline(list, one, ',');) {
    std::uint32_t a = 0;
    // One unreadable entry voids the whole list, so the caller sees an empty result and not a
    // shorter list than was asked for.
    if (!parse(one, a)) return {};
    addresses.push_back(a);
  }
  return addresses;
}

// What a bench server has seen since it started: counters that only grow, so that two snapshots
// give the figures of the time between them, and several servers' figures add up.
struct server_snapshot {
  // When the snapshot was taken. Two of these give the length of a measuring window in the
  // server's own time, free of the delay of the pipe.
  std::int64_t now_ns = 0;
  std::int64_t first_accept_ns = 0;  // 0 until a device connects
  std::int64_t last_login_ns = 0;
  std::uint64_t accepted = 0;
  std::uint64_t logins = 0;
  std::uint64_t refused = 0;  // connections closed at a malformed login or a wrong code
  std::uint64_t closed = 0;   // logged-in devices that left
  std::uint64_t answers = 0;
  std::uint64_t bad = 0;  // answers that failed the master's checks
  std::uint64_t heartbeats = 0;
  std::uint64_t unexpected = 0;  // bytes that answer no request
  std::uint64_t repeated_ids = 0;
  std::uint64_t id_low = 0, id_high = 0;  // the numbers the device ids end with; 0 for none
  histogram_counts histogram{};

  // Devices logged in at this moment. It holds because close_connection counts a close only for a
  // connection that had logged in, so closed can't pass logins.
  std::uint64_t live() const { return logins - closed; }

  // Merges threads into a server's figures and servers into a run's. Counts add up, the latest
  // times and the highest id take the maximum, and the earliest time and lowest id take the
  // minimum of those that are set.
  void add(const server_snapshot& other) {
    now_ns = std::max(now_ns, other.now_ns);
    // 0 means unset here, so it must not win the minimum: a thread that accepted nothing would
    // otherwise pull the first accept back to the clock's origin.
    if (other.first_accept_ns != 0 &&
        (first_accept_ns == 0 || other.first_accept_ns < first_accept_ns)) {
      first_accept_ns = other.first_accept_ns;
    }
    last_login_ns = std::max(last_login_ns, other.last_login_ns);
    accepted += other.accepted;
    logins += other.logins;
    refused += other.refused;
    closed += other.closed;
    answers += other.answers;
    bad += other.bad;
    heartbeats += other.heartbeats;
    unexpected += other.unexpected;
    repeated_ids += other.repeated_ids;
    if (other.id_low != 0 && (id_low == 0 || other.id_low < id_low)) id_low = other.id_low;
    id_high = std::max(id_high, other.id_high);
    for (std::size_t k = 0; k < histogram.size(); ++k) histogram[k] += other.histogram[k];
  }
};

// One line of text: the word "stats", three times, eleven counters, then the filled histogram
// buckets. parse_snapshot reads the fields by position, so a new field has to go into both
// functions at the same place.
std::string format_snapshot(const server_snapshot& s) {
  std::string line = "stats";
  for (const std::int64_t v : {s.now_ns, s.first_accept_ns, s.last_login_ns}) {
    line += ' ' + std::to_string(v);
  }
  for (const std::uint64_t v : {s.accepted, s.logins, s.refused, s.closed, s.answers, s.bad,
                                s.heartbeats, s.unexpected, s.repeated_ids, s.id_low, s.id_high}) {
    line += ' ' + std::to_string(v);
  }
  for (std::size_t k = 0; k < s.histogram.size(); ++k) {
    // Empty buckets are left out to keep the line short. A bucket 20 that holds 3 values is
    // written as " 20:3".
    if (s.histogram[k] != 0) line += ' ' + std::to_string(k) + ':' + std::to_string(s.histogram[k]);
  }
  return line + '\n';
}

// The reverse of format_snapshot. On false, s may be partly filled, so a caller has to drop it, as
// gather does.
bool parse_snapshot(const std::string& line, server_snapshot& s) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word != "stats") return false;
  in >> s.now_ns >> s.first_accept_ns >> s.last_login_ns >> s.accepted >> s.logins >> s.refused >>
      s.closed >> s.answers >> s.bad >> s.heartbeats >> s.unexpected >> s.repeated_ids >>
      s.id_low >> s.id_high;
  if (!in) return false;
  // The line names only filled buckets, so the others must be set to 0 here in case s was used
  // before.
  s.histogram.fill(0);
  while (in >> word) {
    const std::size_t colon = word.find(':');
    if (colon == std::string::npos) return false;
    const auto bucket = std::strtoull(word.c_str(), nullptr, 10);
    // The index comes from another process's text, so it is checked before it is used to write
    // into the array.
    if (bucket >= s.histogram.size()) return false;
    s.histogram[bucket] = std::strtoull(word.c_str() + colon + 1, nullptr, 10);
  }
  return true;
}

// One thread's counters. Only its worker writes them; the control thread reads them.
struct server_counters {
  std::atomic<std::int64_t> first_accept_ns{0};
  std::atomic<std::int64_t> last_login_ns{0};
  // Atomic because the control thread reads them while the worker runs. Relaxed order is enough,
  // as no other data is published through them.
  std::atomic<std::uint64_t> accepted{0}, logins{0}, refused{0}, closed{0}, answers{0}, bad{0},
      heartbeats{0}, unexpected{0}, repeated_ids{0}, id_low{0}, id_high{0};
  std::array<std::atomic<std::uint64_t>, round_trip_histogram::bucket_count> histogram{};

  // Copies the counters one by one while the worker may go on counting, so the figures of one
  // snapshot can lie a few events apart. mine.now_ns stays 0 and so leaves the time in s alone.
  void add_to(server_snapshot& s) const {
    constexpr auto relaxed = std::memory_order_relaxed;
    server_snapshot mine;
    mine.first_accept_ns = first_accept_ns.load(relaxed);
    mine.last_login_ns = last_login_ns.load(relaxed);
    mine.accepted = accepted.load(relaxed);
    mine.logins = logins.load(relaxed);
    mine.refused = refused.load(relaxed);
    mine.closed = closed.load(relaxed);
    mine.answers = answers.load(relaxed);
    mine.bad = bad.load(relaxed);
    mine.heartbeats = heartbeats.load(relaxed);
    mine.unexpected = unexpected.load(relaxed);
    mine.repeated_ids = repeated_ids.load(relaxed);
    mine.id_low = id_low.load(relaxed);
    mine.id_high = id_high.load(relaxed);
    for (std::size_t k = 0; k < histogram.size(); ++k)
      mine.histogram[k] = histogram[k].load(relaxed);
    s.add(mine);
  }
};

// A single writer needs no read-modify-write instruction.
void bump(std::atomic<std::uint64_t>& counter) {
  // Load and store are two steps, so with a second writer an increment could get lost. Use it just
  // on counters that one thread writes.
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

struct server_options {
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 1;
  std::int64_t interval_ns = 0;  // 0: the next request as soon as the answer is in
  std::uint64_t expect = 0;      // polls begin once this many devices are in; 0: at each login
  long duration_s = 600;
};

// One accepted socket and its place in the exchange: first the login text is gathered, then at
// most one request is outstanding at a time. The object outlives its socket, with closed telling
// the two states apart.
struct server_connection {
  int fd = -1;
  bool logged_in = false;
  bool outstanding = false;
  bool closed = false;
  // How many bytes at the start of in are still unread. New bytes are received behind them, and
  // take_answers moves the rest to the front.
  std::size_t held = 0;
  std::int64_t sent_ns = 0;
  // The login text as received so far, since it may come in several pieces. It is emptied once the
  // login is complete.
  std::string login;
  std::array<std::uint8_t, 64> in{};
};

// The number a product id ends with ("dev00042": 42), or 0 when it ends with none.
std::uint64_t id_number(std::string_view product) {
  std::size_t begin = product.size();
  while (begin > 0 && product[begin - 1] >= '0' && product[begin - 1] <= '9') --begin;
  // More than 9 digits count as no number, which keeps the result far from overflow. A name that
  // ends in digits worth zero gives 0 as well, the same as no number.
  if (begin == product.size() || product.size() - begin > 9) return 0;
  return std::strtoull(std::string(product.substr(begin)).c_str(), nullptr, 10);
}

// Device numbers already seen, across the threads of one server.
class id_registry {
 public:
  // True when the number had been seen before.
  bool repeated(std::uint64_t number) {
    // Numbers from 1048576 (1 << 20) up have no flag and are never reported as repeated.
    if (number >= seen_.size()) return false;
    // The exchange sets the flag and reads the old value in one step, so when two threads meet the
    // same number at once, exactly one of them sees it as new.
    return seen_[number].exchange(1, std::memory_order_relaxed) != 0;
  }

 private:
  std::vector<std::atomic<std::uint8_t>> seen_ = std::vector<std::atomic<std::uint8_t>>(1 << 20);
};

// One thread's event loop over its own listener and the connections accepted there. The threads
// share just the id registry and the login count, and everything else here is touched by the
// worker's thread alone, apart from the counters, which the control thread reads.
class server_worker {
 public:
  server_worker(const server_options& options, int listener, id_registry& ids,
                std::atomic<std::uint64_t>& logins)
      : options_(options), listener_(listener), ids_(ids), logins_(logins) {}

  server_counters& counters() { return counters_; }

  // Each turn starts the polling if its moment has come, waits for events until the next due
  // request, handles them and then sends what is due. The caller sets stopping and joins the
  // thread before it reads final figures or destroys the worker.
  void run(const std::atomic<bool>& stopping) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{};
    listening.events = EPOLLIN;
    // A null pointer marks the listener, since every connection's event carries the address of its
    // server_connection.
    listening.data.ptr = nullptr;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listening);
    std::array<epoll_event, 512> events{};
    while (!stopping.load(std::memory_order_relaxed)) {
      // The count covers the logins of all threads, so each worker finds out for itself, here,
      // that the last device is in. It doesn't fall when a device leaves, so polling, once begun,
      // stays on.
      if (!polling_ && logins_.load(std::memory_order_relaxed) >= options_.expect) {
        polling_ = true;
        for (server_connection* c : waiting_) {
          if (!c->closed) start_polling(*c, now_ns());
        }
        // Swapping with an empty vector gives the memory back. The list isn't needed again,
        // because later logins start their polling directly.
        std::vector<server_connection*>().swap(waiting_);
      }
      // Before polling begins the loop wakes every 2 ms at the latest, since a login on another
      // thread raises no event here. Afterwards 100 ms will do, which also bounds how late a stop
      // is noticed.
      std::int64_t wait_ns = polling_ ? 100000000 : 2000000;
      // The earliest due request shortens the wait. A time already past would be negative and is
      // clamped to 0, so epoll returns at once and send_due follows.
      if (!due_.empty())
        wait_ns = std::clamp<std::int64_t>(due_.top().first - now_ns(), 0, wait_ns);
      const timespec wait{static_cast<time_t>(wait_ns / 1000000000), wait_ns % 1000000000};
      // The variant with a timespec is used because the wait is in nanoseconds; plain epoll_wait
      // rounds to whole milliseconds. On an error n is -1 and the event loop below is skipped.
      const int n =
          epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &wait, nullptr);
      for (int k = 0; k < n; ++k) {
        auto* c = static_cast<server_connection*>(events[static_cast<std::size_t>(k)].data.ptr);
        if (c == nullptr) {
          accept_waiting();
        } else if (!c->closed) {
          on_readable(*c);
        }
      }
      if (!due_.empty()) send_due(now_ns());
    }
    // The listener isn't closed here: serve_main opened it and closes it after the threads are
    // joined.
    for (server_connection& c : connections_) {
      if (!c.closed) close(c.fd);
    }
    close(epoll_);
  }

 private:
  using due_entry = std::pair<std::int64_t, server_connection*>;

  // Accepts until accept4 finds nobody waiting, so one event can bring in a whole burst of
  // devices. This relies on the listener being non-blocking, or the last call would stop the
  // thread.
  void accept_waiting() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (counters_.first_accept_ns.load(std::memory_order_relaxed) == 0) {
        counters_.first_accept_ns.store(now_ns(), std::memory_order_relaxed);
      }
      bump(counters_.accepted);
      // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
      // and that delay would show up in the answer times.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The deque grows at its end without moving its elements, so the address stored in the epoll
      // event stays valid for the rest of the run.
      server_connection& c = connections_.emplace_back();
      c.fd = fd;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &c;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
  }

  // Reads once per event. The registration is level-triggered, so bytes left in the socket raise
  // the event again at the next wait.
  void on_readable(server_connection& c) {
    if (!c.logged_in) {
      read_login(c);
      return;
    }
    const ssize_t n = recv(c.fd, c.in.data() + c.held, c.in.size() - c.held, 0);
    // A return of 0 is the peer's orderly close. EAGAIN and EINTR mean there is nothing to read at
    // the moment, and any other error ends the connection.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close_connection(c);
      return;
    }
    if (n < 0) return;
    c.held += static_cast<std::size_t>(n);
    take_answers(c, now_ns());
  }

  // Gathers the login text over as many reads as it takes, checks it and turns the connection into
  // a polled device. Bytes that follow the login in the same read are kept and handed to
  // take_answers.
  void read_login(server_connection& c) {
    std::array<char, 1100> bytes{};
    const ssize_t n = recv(c.fd, bytes.data(), bytes.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close_connection(c);
      return;
    }
    if (n < 0) return;
    c.login.append(bytes.data(), static_cast<std::size_t>(n));
    const rtusim::link::device_login login = rtusim::link::read_login(c.login);
    if (login.status == rtusim::link::login_status::incomplete) return;
    // Bytes received past the end of the login. A rest too large for the connection's buffer is
    // refused together with malformed logins and wrong codes, which keeps the memcpy below within
    // in.
    const std::size_t rest = c.login.size() - login.length;
    if (login.status != rtusim::link::login_status::complete ||
        !rtusim::link::codes_match(login.code, auth_code) || rest > c.in.size()) {
      bump(counters_.refused);
      close_connection(c);
      return;
    }
    std::memcpy(c.in.data(), c.login.data() + login.length, rest);
    c.held = rest;
    std::string().swap(c.login);
    c.logged_in = true;
    const std::int64_t now = now_ns();
    bump(counters_.logins);
    counters_.last_login_ns.store(now, std::memory_order_relaxed);
    const std::uint64_t number = id_number(login.product);
    if (ids_.repeated(number)) bump(counters_.repeated_ids);
    if (number != 0) {
      const std::uint64_t low = counters_.id_low.load(std::memory_order_relaxed);
      if (low == 0 || number < low) counters_.id_low.store(number, std::memory_order_relaxed);
      if (number > counters_.id_high.load(std::memory_order_relaxed)) {
        counters_.id_high.store(number, std::memory_order_relaxed);
      }
    }
    // Every worker adds to this count, so it needs a true atomic addition; bump would lose logins
    // here.
    logins_.fetch_add(1, std::memory_order_relaxed);
    if (polling_) {
      start_polling(c, now);
    } else {
      // Picked up by run once enough devices are in. Until then no request goes out to this
      // device.
      waiting_.push_back(&c);
    }
    if (c.held > 0) take_answers(c, now);
  }

  // Puts a device into the polling cycle: at once when there is no interval, otherwise through the
  // due queue.
  void start_polling(server_connection& c, std::int64_t now) {
    if (options_.interval_ns == 0) {
      send_request(c);
      return;
    }
    // Spread the devices' first polls evenly over one interval.
    ++login_sequence_;
    // The fractional parts of the multiples fill the interval evenly however many devices come.
    // With an interval of 1 s the first three devices wait about 618, 236 and 854 ms, so their
    // polls don't bunch up as the logins did.
    const double phase = std::fmod(static_cast<double>(login_sequence_) * 0.6180339887, 1.0);
    due_.emplace(now + static_cast<std::int64_t>(phase * static_cast<double>(options_.interval_ns)),
                 &c);
  }

  // Takes whole messages off the front of the buffer: heartbeats are counted, answers checked and
  // timed. It stops at an incomplete message, keeps that for the next read, and then sends or
  // schedules the next request if an answer came in.
  void take_answers(server_connection& c, std::int64_t now) {
    std::size_t at = 0;
    bool answered = false;
    while (at < c.held) {
      const std::span<const std::uint8_t> rest(c.in.data() + at, c.held - at);
      // Heartbeats may arrive between answers, so they are sorted out first by their first byte.
      // What starts with '*' but is neither a heartbeat nor the beginning of one falls through and
      // is treated as an answer.
      if (rest[0] == '*') {
        if (rtusim::link::starts_with_heartbeat(rest)) {
          bump(counters_.heartbeats);
          at += rtusim::link::heartbeat_text.size();
          continue;
        }
        // The rest of a split heartbeat is still to come. Without this check its first part would
        // count as unexpected bytes and cost the device its connection.
        if (rtusim::link::is_heartbeat_prefix(rest)) break;
      }
      // Data without an open request can't be matched to anything, so the connection ends. The
      // counter goes up by one for the event, however many bytes there were.
      if (!c.outstanding) {
        bump(counters_.unexpected);
        close_connection(c);
        return;
      }
      const rtusim::modbus::answer a = rtusim::modbus::read_answer(request_, rest);
      if (a.status == rtusim::modbus::answer_status::incomplete) break;
      if (a.status == rtusim::modbus::answer_status::good) {
        bump(counters_.answers);
        // The time runs from just before the send to just after the receive, both taken from the
        // same clock. The max keeps a negative difference from turning into a huge unsigned value.
        auto& bucket = counters_.histogram[round_trip_histogram::bucket_of(
            static_cast<std::uint64_t>(std::max<std::int64_t>(now - c.sent_ns, 0)))];
        bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      } else {
        bump(counters_.bad);
      }
      at += a.length;
      // Cleared for a bad answer too, so that the device is polled again and one bad frame doesn't
      // stop its cycle.
      c.outstanding = false;
      answered = true;
    }
    // Moves the unread rest to the front. The ranges can overlap, which is why this is memmove and
    // not memcpy.
    c.held -= at;
    std::memmove(c.in.data(), c.in.data() + at, c.held);
    if (!answered) return;
    if (options_.interval_ns == 0) {
      send_request(c);
      return;
    }
    // The pace counts from send to send, not from the answer. With 1 s, a request sent at 5.0 s
    // and answered at 5.2 s is followed at 6.0 s; if the answer comes at 6.3 s the next request
    // goes out at once and the pace continues from there.
    const std::int64_t due = c.sent_ns + options_.interval_ns;
    if (due <= now) {
      send_request(c);
    } else {
      due_.emplace(due, &c);
    }
  }

  void send_request(server_connection& c) {
    // Taken before the send, so the cost of the send itself belongs to the measured answer time.
    c.sent_ns = now_ns();
    c.outstanding = true;
    // The request is a few bytes long and the device has no other request outstanding, so a short
    // or failed send is taken as a broken connection and not retried.
    if (send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      close_connection(c);
    }
  }

  void send_due(std::int64_t now) {
    while (!due_.empty() && due_.top().first <= now) {
      server_connection* c = due_.top().second;
      due_.pop();
      // An entry can outlive its connection, since closing doesn't search the queue. Such entries
      // are dropped here when their time comes.
      if (!c->closed && !c->outstanding) send_request(*c);
    }
  }

  // Can be called again without effect, so the descriptor is closed once and a number that has
  // since been reused isn't hit. The object itself stays in connections_, because waiting_ and
  // due_ may still point to it.
  void close_connection(server_connection& c) {
    if (c.closed) return;
    c.closed = true;
    close(c.fd);
    if (c.logged_in) bump(counters_.closed);
  }

  const server_options& options_;
  int listener_;
  id_registry& ids_;
  std::atomic<std::uint64_t>& logins_;  // of every thread
  // With no expected count the worker polls from the first login on. This reads options_, so
  // options_ has to stay declared above it.
  bool polling_ = options_.expect == 0;
  std::vector<server_connection*> waiting_;  // logged in before the polls began
  int epoll_ = -1;
  server_counters counters_;
  std::deque<server_connection> connections_;  // kept to the end, so pointers to them stay good
  // std::greater turns the queue round, so top() is the earliest due time. Equal times are ordered
  // by the pointer, which has no further meaning.
  std::priority_queue<due_entry, std::vector<due_entry>, std::greater<>> due_;
  std::uint64_t login_sequence_ = 0;
  const rtusim::modbus::request_frame request_ = rtusim::modbus::make_read_request(1, 3, 0, 2);
};

// Opens a non-blocking listening socket, or returns -1 with no descriptor left open. Port 0 lets
// the system choose a free one, which bound_port then tells.
int listen_on(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // This lets several sockets listen on one port. Each of them has to set it before its bind, or
  // the second bind fails with the address in use.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 65535) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// Opens the listeners, reports the port, runs one worker per listener and answers commands until
// told to stop. The order matters to run_fleet, which waits for the port line before it starts a
// fleet.
int serve_main(const arguments& args) {
  server_options options;
  options.host = args.text("--host", options.host);
  options.port = static_cast<int>(args.number("--port", 0));
  options.threads = std::max(1, static_cast<int>(args.number("--threads", 1)));
  options.interval_ns = args.number("--interval-ms", 0) * 1000000;
  options.duration_s = args.number("--duration", options.duration_s);
  options.expect = static_cast<std::uint64_t>(std::max(0L, args.number("--expect", 0)));
  raise_descriptor_limit();
  signal(SIGPIPE, SIG_IGN);

  // One listener per thread on the same port; the system shares the connections out.
  std::vector<int> listeners;
  int port = options.port;
  for (int t = 0; t < options.threads; ++t) {
    const int fd = listen_on(options.host, port);
    if (fd < 0) {
      std::fprintf(stderr, "rtusim_fleet_bench serve: cannot listen on %s:%d: %s\n",
                   options.host.c_str(), port, std::strerror(errno));
      return 1;
    }
    // With port 0 the first listener gets a free port from the system, and this hands the same
    // number to the listeners that follow.
    port = bound_port(fd);
    listeners.push_back(fd);
  }
  std::printf("port %d\n", port);
  // To a pipe, stdout is fully buffered. Without the flush the port line would stay in this
  // process and the bench would wait for it in vain.
  std::fflush(stdout);

  id_registry ids;
  std::atomic<std::uint64_t> logins{0};
  std::vector<std::unique_ptr<server_worker>> workers;
  for (const int fd : listeners) {
    workers.push_back(std::make_unique<server_worker>(options, fd, ids, logins));
  }
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  // The threads hold references to the workers and to stopping. The vector of workers doesn't
  // change after this point, and all threads are joined before either goes out of scope.
  for (auto& w : workers) threads.emplace_back([&w, &stopping] { w->run(stopping); });

  // Commands, one a line, until "quit", the end of the input or the end of the duration.
  const std::int64_t deadline = now_ns() + options.duration_s * 1000000000;
  std::string pending;
  bool running = true;
  while (running && now_ns() < deadline) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // The wait is cut to 200 ms so that the deadline is looked at even when no command comes.
    if (poll(&input, 1, 200) <= 0) continue;
    std::array<char, 256> bytes{};
    const ssize_t n = read(STDIN_FILENO, bytes.data(), bytes.size());
    // End of input counts as a request to quit, so a server also ends when the process that holds
    // the other end of the pipe is gone.
    if (n <= 0) break;
    pending.append(bytes.data(), static_cast<std::size_t>(n));
    // One read can bring several commands or part of one. Whole lines are carried out and the
    // remainder waits in pending.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command == "stats") {
        server_snapshot s;
        for (const auto& w : workers) w->counters().add_to(s);
        s.now_ns = now_ns();
        const std::string line = format_snapshot(s);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      } else if (command == "quit") {
        running = false;
      }
    }
  }
  // Stop, then join, then close: a worker still uses its listener until its loop has ended, which
  // takes at most about one epoll wait.
  stopping = true;
  for (std::thread& t : threads) t.join();
  for (const int fd : listeners) close(fd);
  return 0;
}

// One device of the floor fleet: a socket and room for a few requests.
struct floor_device {
  explicit floor_device(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  // Lives in the device because the asynchronous write reads from it after floor_start has
  // returned.
  std::string login;
  // Room for four requests of 8 bytes, which matches the four answers held ready in floor_answers.
  std::array<std::uint8_t, 32> in{};
  std::size_t held = 0;
};

// Atomic since the loops on several threads count into it.
struct floor_counts {
  std::atomic<long> connected{0};
  std::atomic<long> failed{0};
};

// Four fixed answers to a read of two holding registers, for up to four requests at once.
std::array<std::uint8_t, 36> make_floor_answers() {
  std::array<std::uint8_t, 9> one = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0, 0};
  // The checksum covers the 7 bytes before it and goes into the frame high byte first, in the
  // order crc16_modbus gives it.
  const std::uint16_t crc = rtusim::modbus::crc16_modbus(one.data(), 7);
  one[7] = static_cast<std::uint8_t>(crc >> 8);
  one[8] = static_cast<std::uint8_t>(crc & 0xFF);
  std::array<std::uint8_t, 36> answers{};
  // Repeats the 9-byte frame four times, so that the answer to up to four requests is one
  // contiguous piece: two requests take the first 18 bytes.
  for (std::size_t k = 0; k < answers.size(); ++k) answers[k] = one[k % one.size()];
  return answers;
}

// Static storage, because writes still in progress refer to it from the loops' threads.
const std::array<std::uint8_t, 36> floor_answers = make_floor_answers();

// Reads, answers and starts the next read from the handler, so a device has one operation in
// progress at a time and its buffer needs no lock. The calls don't nest, since async_read_some
// returns at once. After an error no new read is started.
void floor_read(floor_device& d) {
  d.socket.async_read_some(
      asio::buffer(d.in.data() + d.held, d.in.size() - d.held),
      [&d](const asio::error_code& error, std::size_t n) {
        if (error) return;
        d.held += n;
        // Requests are counted by length alone, without a look at their content. With 20 bytes
        // held, two requests get 18 bytes of answer and 4 bytes stay for the next read. Fewer than
        // 8 are left each time, so the buffer has room again.
        const std::size_t frames = d.held / 8;
        if (frames == 0) {
          floor_read(d);
          return;
        }
        std::memmove(d.in.data(), d.in.data() + frames * 8, d.held - frames * 8);
        d.held -= frames * 8;
        // Written at once: an answer this small always fits the empty send buffer, and an
        // asynchronous write's completion would wait in the loop's queue behind every device.
        const std::size_t length = frames * 9;
        asio::error_code e;
        const std::size_t sent = d.socket.write_some(asio::buffer(floor_answers.data(), length), e);
        // would_block means the send buffer had no room and sent is 0, in which case the
        // asynchronous write below takes over the whole answer.
        if (e && e != asio::error::would_block) return;
        if (sent == length) {
          floor_read(d);
          return;
        }
        // Sends what the direct write left over. The next read waits for its completion, so a
        // second answer can't get in between the parts of this one.
        asio::async_write(d.socket, asio::buffer(floor_answers.data() + sent, length - sent),
                          [&d](const asio::error_code& w, std::size_t) {
                            if (!w) floor_read(d);
                          });
      });
}

// Opens the socket by hand and not through the connect, because the source address has to be bound
// first. After that it runs by handlers: connect, send the login, start reading.
void floor_start(floor_device& d, const asio::ip::tcp::endpoint& server,
                 std::optional<std::uint32_t> source, floor_counts& counts) {
  asio::error_code error;
  d.socket.open(asio::ip::tcp::v4(), error);
  // Needed for the direct write in floor_read, which must come back with would_block and not hold
  // up every other device of the loop.
  if (!error) d.socket.non_blocking(true, error);
  // Port 0 leaves the choice of source port to the system. Several source addresses widen the
  // supply, as each address has its own range of ports.
  if (!error && source) d.socket.bind({asio::ip::address_v4(*source), 0}, error);
  if (error) {
    ++counts.failed;
    return;
  }
  d.socket.async_connect(server, [&d, &counts](const asio::error_code& e) {
    if (e) {
      ++counts.failed;
      return;
    }
    // Counts the TCP connection, before the login has been sent. Whether the login was accepted is
    // seen on the server's side.
    ++counts.connected;
    asio::async_write(d.socket, asio::buffer(d.login),
                      [&d](const asio::error_code& w, std::size_t) {
                        if (!w) floor_read(d);
                      });
  });
}

// Builds one loop per thread, shares the devices out among them and then waits for a signal or the
// end of the duration. It takes the same option names that fleet_command gives to both kinds of
// fleet.
int floor_main(const arguments& args) {
  const std::string host = args.text("--host", "127.0.0.1");
  const long port = args.number("--port", 0);
  const long devices = args.number("--devices", 0);
  const long first = args.number("--first", 1);
  const int threads = std::max(1, static_cast<int>(args.number("--threads", 1)));
  const long duration_s = args.number("--duration", 600);
  const std::vector<std::uint32_t> sources = read_source_list(args.text("--source", ""));
  if (port <= 0 || devices <= 0 || (args.has("--source") && sources.empty())) {
    std::fprintf(stderr, "rtusim_fleet_bench floor: needs --port and --devices\n");
    return 2;
  }
  raise_descriptor_limit();

  // SIGINT and SIGTERM are taken by the main thread alone, which then stops the loops.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit the signal mask, so this has to come before the runners start. The signals
  // must also be blocked for sigtimedwait to pick them up.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const asio::ip::tcp::endpoint server(asio::ip::make_address_v4(host),
                                       static_cast<std::uint16_t>(port));
  floor_counts counts;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Declared after loops and so destroyed before them, because a socket must not outlive its
  // io_context. A deque is used since the handlers hold references to its devices.
  std::vector<std::deque<floor_device>> loop_devices(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  for (int t = 0; t < threads; ++t) {
    // Each loop makes and starts its own devices, so every device lives on one thread.
    asio::post(*loops[static_cast<std::size_t>(t)], [&, t] {
      auto& mine = loop_devices[static_cast<std::size_t>(t)];
      // Deals the devices out in turn: with 4 threads loop 1 gets devices 1, 5, 9 and so on, and
      // the loops' shares differ by one at most.
      for (long k = t; k < devices; k += threads) {
        floor_device& d = mine.emplace_back(*loops[static_cast<std::size_t>(t)]);
        char id[32];
        // The number at the end is what the server's id check reads back: with first 1 and k 41
        // the id is dev00042.
        std::snprintf(id, sizeof id, "dev%05ld", first + k);
        d.login = rtusim::link::build_login_text(id, auth_code, parser_name);
        std::optional<std::uint32_t> source;
        if (!sources.empty()) source = sources[static_cast<std::size_t>(k) % sources.size()];
        floor_start(d, server, source, counts);
      }
    });
  }
  std::vector<std::thread> runners;
  for (auto& loop : loops) {
    runners.emplace_back([&loop] {
      // Keeps run() from returning when a loop has nothing left to do, for instance after all its
      // connects failed. The process then lives until it is told to stop.
      auto guard = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  const timespec bound{static_cast<time_t>(duration_s), 0};
  // Returns at a stop signal or when the duration is over; both lead to the same orderly end.
  sigtimedwait(&stop_signals, nullptr, &bound);
  for (auto& loop : loops) loop->stop();
  for (std::thread& r : runners) r.join();
  std::printf("floor: %ld devices, %ld connected, %ld failed to connect\n", devices,
              counts.connected.load(), counts.failed.load());
  return 0;
}

// A server or fleet process that a measure started.
struct child_process {
  // Set back to -1 once the child has been reaped, so that a later signal can't hit another
  // process that got the same number.
  pid_t pid = -1;
  int to_child = -1;    // its standard input, for a server's commands
  int from_child = -1;  // its standard output, for a server's answers
  std::string pending;  // bytes read from it beyond the last whole line
  std::string err_file;
};

// Starts argv[0] with the arguments. Its output goes to files under out_base, or to pipes for a
// server. It dies with the bench, so that no load outlives it.
child_process start_child(const std::vector<std::string>& argv, const std::string& out_base,
                          bool piped) {
  child_process child;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of children started later. If one of them held a copy of a
  // pipe's write end, the reader would not see the end of the data when its real owner ends. The
  // child's own dup2 copies don't carry the flag.
  if (piped && (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)) return child;
  child.err_file = out_base + ".err";
  const std::string out_file = out_base + ".out";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The bench may have died between the fork and the prctl, and then the death signal would
    // never come. A changed parent shows this case.
    if (getppid() != parent) _exit(127);
    const int err = open(child.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (piped) {
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
    } else {
      const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDONLY);
      if (out >= 0) dup2(out, STDOUT_FILENO);
      if (null >= 0) dup2(null, STDIN_FILENO);
    }
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    // Reached only when execv failed. stderr already points to the child's .err file, from which
    // run_fleet shows the last lines.
    std::fprintf(stderr, "cannot start %s: %s\n", raw[0], std::strerror(errno));
    // _exit and not exit, so that the child doesn't flush the parent's buffered output a second
    // time or run its exit handlers.
    _exit(127);
  }
  child.pid = pid;
  if (piped) {
    // The parent has to give up the child's ends. While it held the write end itself, read_line
    // would see no end of data after the server's death.
    close(in_pipe[0]);
    close(out_pipe[1]);
    child.to_child = in_pipe[1];
    child.from_child = out_pipe[0];
  }
  return child;
}

// The child's exit status (as waitpid gives it) once it ended within the time, or -1.
int wait_child(child_process& child, double timeout_s) {
  // Asks with WNOHANG every 5 ms, since waitpid has no time limit of its own. A timeout and a
  // failed waitpid both give -1 and leave child.pid as it was.
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_s * 1e9);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      child.pid = -1;
      return status;
    }
    if (done < 0 || now_ns() >= deadline) return -1;
    sleep_s(0.005);
  }
}

bool child_running(const child_process& child) {
  if (child.pid <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so that stop_child can still fetch its exit status
  // later. With WNOHANG the call also succeeds for a running child and then leaves si_pid at 0.
  return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// Stops a child: the signal, then SIGKILL when it has not ended within the time. Returns its exit
// status as waitpid gives it, or -1 when it had to be killed.
int stop_child(child_process& child, int signal_number, double timeout_s) {
  if (child.pid <= 0) return -1;
  kill(child.pid, signal_number);
  int status = wait_child(child, timeout_s);
  // The pid is still set when the child wasn't reaped in time. The second wait then collects the
  // killed process so that it doesn't remain as a zombie.
  if (status == -1 && child.pid > 0) {
    kill(child.pid, SIGKILL);
    wait_child(child, 5);
    status = -1;
  }
  if (child.to_child >= 0) close(child.to_child);
  if (child.from_child >= 0) close(child.from_child);
  child.to_child = child.from_child = -1;
  return status;
}

// Gives the next line without its newline, from pending if one is complete there, else from the
// pipe. It gives none at the timeout, at the end of the data or on a read error.
std::optional<std::string> read_line(child_process& child, double timeout_s) {
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_s * 1e9);
  for (;;) {
    const std::size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pending.substr(0, end);
      child.pending.erase(0, end + 1);
      return line;
    }
    // Worked out anew each round, so a line that trickles in can't stretch the timeout. Under one
    // millisecond counts as over.
    const std::int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (left_ms <= 0) return std::nullopt;
    pollfd ready{child.from_child, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left_ms)) <= 0) continue;
    std::array<char, 65536> bytes{};
    const ssize_t n = read(child.from_child, bytes.data(), bytes.size());
    if (n <= 0) return std::nullopt;
    child.pending.append(bytes.data(), static_cast<std::size_t>(n));
  }
}

// Keeps a sliding window of the last lines while it reads, so the size of the file doesn't matter
// to memory. A file that can't be opened gives an empty text.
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

// Reads one "Name: number kB" line from /proc; field must include the colon, and atol skips the
// blanks after it. The result is 0 when the process or the line is gone.
long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// The CPU time the process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces and
  // parentheses. The last ')' is a sure end for it, and the fields can be split at blanks from
  // there.
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  // Field 3 comes right after the name. Skipping 11 fields leaves the stream at 14 and 15, the
  // user and system time in clock ticks: 250 and 50 ticks at 100 a second give 3.0 s.
  for (int k = 3; k < 14; ++k) fields >> skip;  // state to cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum class fleet_kind { floor, rtufleet };

// What one run is to do. Each fleet process has a bench server of its own, so processes counts
// both, and fleet_threads and server_threads apply to each process.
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

  // Keeps the first reason, since later failures often just follow from it. The callers can go on
  // with their checks and cleanup without hiding the cause.
  void fail(const std::string& why) {
    if (ok) failure = why;
    ok = false;
  }
};

struct bench_context {
  std::string self;
  std::string rtufleet;
  std::string work_dir;
  // Raised at the start of each run. File names, seeds and source addresses are derived from it,
  // so runs don't share any of them.
  int run_number = 0;
};

// The two kinds differ at the front of the command and share the options behind it. Both give
// their devices names that end in a number counted from --first, on which the id check in
// run_fleet relies.
std::vector<std::string> fleet_command(const bench_context& bench, const fleet_setup& setup,
                                       int port, long first, long devices, int process,
                                       const std::string& out_base, long duration_s) {
  std::vector<std::string> argv;
  if (setup.kind == fleet_kind::floor) {
    argv = {bench.self, "floor"};
  } else {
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
  if (setup.sources) {
    // Addresses of their own for each process of each run, so that no two share source ports.
    const std::string net =
        "127." + std::to_string(10 + bench.run_number % 240) + "." + std::to_string(process) + ".";
    argv.push_back("--source");
    argv.push_back(net + "2-" + net + "9");
  }
  return argv;
}

bool gather(std::vector<child_process>& servers, server_snapshot& total, std::string& why,
            std::vector<server_snapshot>* each = nullptr) {
  total = server_snapshot{};
  if (each != nullptr) each->clear();
  // All servers are asked before the first reply is read, so that their snapshots are taken close
  // together and not one reply time apart.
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
    // Same order as servers, so that the id check can match each entry with its share.
    if (each != nullptr) each->push_back(one);
  }
  return true;
}

// The subtraction can't wrap as long as before is the older snapshot of the same servers, since
// the counters only grow.
histogram_counts histogram_between(const server_snapshot& before, const server_snapshot& after) {
  histogram_counts h{};
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = after.histogram[k] - before.histogram[k];
  return h;
}

// Starts the servers, then the fleets, waits for the logins, measures a window and takes it all
// down again. A failure is noted in the result while the cleanup goes on, except when a server
// doesn't start, which ends the run early.
fleet_result run_fleet(bench_context& bench, const fleet_setup& setup) {
  ++bench.run_number;
  fleet_result result;
  const std::string base = bench.work_dir + "/run" + std::to_string(bench.run_number);
  // An upper bound for the processes' own lifetime, 60 s above the planned phases: 10 + 1 + 3 + 5
  // s gives 79 s. The servers get 30 s more, so they aren't the first to go.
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

  // Splits the devices as evenly as whole numbers allow: 100000 over 6 processes gives four shares
  // of 16667 and two of 16666.
  auto share_of = [&](int p) {
    return setup.devices / setup.processes + (p < setup.devices % setup.processes ? 1 : 0);
  };
  std::vector<int> ports;
  for (int p = 0; p < setup.processes; ++p) {
    // Each server waits for its own fleet's share and not for the total, as it never sees the
    // other devices. 0 makes it poll from each login on.
    const long expect = setup.poll_at_login ? 0 : share_of(p);
    servers.push_back(
        start_child({bench.self, "serve", "--threads", std::to_string(setup.server_threads),
                     "--interval-ms", std::to_string(setup.interval_ms), "--expect",
                     std::to_string(expect), "--duration", std::to_string(duration_s + 30)},
                    base + "-server" + std::to_string(p), true));
    const std::optional<std::string> line = read_line(servers.back(), 10);
    if (!line || !line->starts_with("port ")) {
      result.fail("the bench server did not start");
      stop_all();
      return result;
    }
    ports.push_back(std::atoi(line->c_str() + 5));
  }

  const std::int64_t start = now_ns();
  long first = 1;
  std::vector<long> firsts;
  for (int p = 0; p < setup.processes; ++p) {
    // Where each process's ids begin, kept for the check at the end. For 100000 devices in 6
    // processes: 1, 16668, 33335, 50002, 66669 and 83335.
    firsts.push_back(first);
    const long share = share_of(p);
    const std::string out_base = base + "-fleet" + std::to_string(p);
    fleets.push_back(start_child(fleet_command(bench, setup, ports[static_cast<std::size_t>(p)],
                                               first, share, p, out_base, duration_s),
                                 out_base, false));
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
    for (const child_process& f : fleets) total += status_kib(f.pid, "VmRSS:");
    return total;
  };
  auto cpu = [](const std::vector<child_process>& group) {
    double total = 0;
    for (const child_process& c : group) total += cpu_seconds(c.pid);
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
    // Devices that logged in and left again aren't counted, so a fleet that keeps reconnecting
    // doesn't pass as complete.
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
    // The servers' own time stamps are used, so the 10 ms pause between two looks doesn't blur the
    // login time.
    result.login_s = static_cast<double>(now.last_login_ns - now.first_accept_ns) / 1e9;
    result.login_from_start_s = static_cast<double>(now.last_login_ns - start) / 1e9;
  }

  if (result.ok) {
    sleep_s(setup.warmup_s);
    result.rss_login_kib = fleet_rss();
    server_snapshot before, after;
    // Read before the first snapshot and again after the second, so the differences enclose the
    // window whose length the servers' times give.
    const double fleet_cpu = cpu(fleets), server_cpu = cpu(servers);
    if (gather(servers, before, why)) {
      sleep_s(setup.window_s);
      if (gather(servers, after, why)) {
        const double seconds = static_cast<double>(after.now_ns - before.now_ns) / 1e9;
        result.window_answers = after.answers - before.answers;
        result.answers_per_s = static_cast<double>(result.window_answers) / seconds;
        const histogram_counts h = histogram_between(before, after);
        result.p50_us = histogram_percentile(h, 0.50) / 1000;
        result.p99_us = histogram_percentile(h, 0.99) / 1000;
        // CPU seconds per second of the window: 4.5 s of CPU time over a window of 3 s are 1.5
        // cores.
        result.fleet_cores = (cpu(fleets) - fleet_cpu) / seconds;
        result.server_cores = (cpu(servers) - server_cpu) / seconds;
      }
    }
    if (!why.empty()) result.fail(why);
    if (result.ok && setup.longer_s > 0) sleep_s(setup.longer_s);
    // Taken after the window and the longer wait, so against rss_login_kib it shows whether memory
    // goes on growing under load.
    result.rss_end_kib = fleet_rss();
    if (result.ok && !fleets_running()) result.fail("a fleet process ended during the run");
  }
  std::vector<server_snapshot> each;
  if (!gather(servers, result.total, why, &each)) result.fail(why);
  // Each server's fleet process logged in with the ids of its share, each once.
  for (std::size_t p = 0; p < each.size() && result.ok; ++p) {
    const auto low = static_cast<std::uint64_t>(firsts[p]);
    const auto high = low + static_cast<std::uint64_t>(share_of(static_cast<int>(p))) - 1;
    // Checked per server, because a registry covers one server and wouldn't see an id used in two
    // fleets. With 100000 devices in 6 processes the second server must report exactly 16668 to
    // 33334 and no repeats.
    if (each[p].id_low != low || each[p].id_high != high || each[p].repeated_ids != 0) {
      result.fail("fleet process " + std::to_string(p) + " logged in with device numbers " +
                  std::to_string(each[p].id_low) + " to " + std::to_string(each[p].id_high) + " (" +
                  std::to_string(each[p].repeated_ids) + " repeated), not " + std::to_string(low) +
                  " to " + std::to_string(high));
    }
  }

  // The fleets stop first, while their servers are still there, so that the servers' leaving can't
  // disturb how a fleet ends. A fleet must exit with 0 for the run to count.
  for (child_process& f : fleets) {
    const int status = stop_child(f, SIGTERM, 10);
    result.fleet_status.push_back(status);
    if (status == -1) {
      result.fail("a fleet process did not end within 10 s of SIGTERM");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // A process killed by a signal is shown the way a shell does it, as 128 plus the signal
      // number: SIGKILL gives 137.
      result.fail("a fleet process ended with status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
  }
  for (child_process& s : servers) {
    if (write(s.to_child, "quit\n", 5) == 5) wait_child(s, 5);
    stop_child(s, SIGKILL, 5);
  }
  if (setup.transcript) {
    const std::string out_base = base + "-fleet0";
    std::error_code ignored;
    result.transcript_mib =
        static_cast<double>(std::filesystem::file_size(out_base + ".transcript", ignored)) /
        (1 << 20);
    // The summary's "transcript_dropped": N.
    std::ifstream json(out_base + ".json");
    const std::string text((std::istreambuf_iterator<char>(json)), {});
    // The length of the searched text is the 22 used below. The value then runs up to the next
    // comma, line end or brace, and "?" stands for a summary without the entry.
    const std::size_t at = text.find("\"transcript_dropped\": ");
    result.transcript_dropped =
        at == std::string::npos ? "?"
                                : text.substr(at + 22, text.find_first_of(",\n}", at) - at - 22);
    std::filesystem::remove(out_base + ".transcript", ignored);
  }
  // A fleet that logs in but doesn't answer would otherwise pass as a good run with a rate of 0.
  if (result.ok && result.window_answers == 0) result.fail("no answers in the window");
  if (result.ok && result.total.bad + result.total.unexpected > 0) {
    result.fail(std::to_string(result.total.bad) + " bad answers, " +
                std::to_string(result.total.unexpected) + " unexpected bytes");
  }
  if (result.ok && result.total.refused > 0) {
    result.fail(std::to_string(result.total.refused) + " logins refused");
  }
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

// Takes its own copy because it sorts. An even count gives the mean of the two middle values: 1,
// 2, 3 and 10 give 2.5. No values give none, which the table shows as "-".
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string figure_text(std::optional<double> value, int decimals) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

// Each measure's runs: results[kind][round], the kinds taking turns within a round, so that a
// slow spell of the machine falls on both alike.
using measure_results = std::vector<std::vector<fleet_result>>;

// A figure of one run, or none when that run failed.
using figure_of = std::function<std::optional<double>(std::size_t kind, std::size_t round)>;

// One row of the table: the median of the rounds for the floor and for rtufleet, the median of the
// rounds' ratios, and the goal, checked when both figures are there.
struct table_row {
  std::string measure;
  std::optional<double> floor, fleet, ratio;
  std::string goal;
  std::function<bool(double fleet, double ratio)> met;  // empty: no goal to check
  int decimals = 1;
};

// Gathers a measure's figures over the rounds. Kind 0 is the left column and kind 1 the right one,
// so the caller's results must be in that order.
table_row make_row(std::string measure, std::size_t kinds, std::size_t rounds,
                   const figure_of& figure, std::string goal,
                   std::function<bool(double, double)> met, int decimals) {
  std::vector<double> floors, fleets, ratios;
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::optional<double> f = figure(0, round);
    const std::optional<double> r = kinds > 1 ? figure(1, round) : std::nullopt;
    if (f) floors.push_back(*f);
    if (r) fleets.push_back(*r);
    // A ratio needs both runs of the same round. The median ratio can therefore differ from the
    // ratio of the medians: floors 100 and 200 with fleets 90 and 150 give 0.9 and 0.75, so 0.825,
    // while the medians give 0.8.
    if (f && r && *f != 0) ratios.push_back(*r / *f);
  }
  return {std::move(measure), median(floors), median(fleets), median(ratios),
          std::move(goal),    std::move(met), decimals};
}

figure_of figure_from(const measure_results& results, double (*figure)(const fleet_result&)) {
  // Holds a reference to the results, so the figure must be used while they exist. make_row reads
  // it at once and keeps just the numbers.
  return [&results, figure](std::size_t kind, std::size_t round) -> std::optional<double> {
    if (kind >= results.size() || round >= results[kind].size() || !results[kind][round].ok) {
      return std::nullopt;
    }
    return figure(results[kind][round]);
  };
}

// The sizes and times of all measures. The smoke plan in run_main fills this by position, so a
// field added or moved here has to be matched there.
struct measure_plan {
  bool smoke = false;
  int rounds = 2;
  long single_devices = 19000;
  long small_devices = 100;
  std::vector<int> single_threads = {1, 4};
  long six_devices = 100000;
  int six_processes = 6;
  long paced_devices = 10000;
  double warmup_s = 1;
  double single_window_s = 3, single_longer_s = 5, six_window_s = 3, paced_window_s = 5;
};

int run_main(int argc, char** argv) {
  const arguments args = read_arguments(argc, argv, 1, {"--smoke", "--floor-only"});
  // Checked before anything is started, so a mistyped option ends with the usage text and not
  // after minutes of measuring the wrong thing.
  for (const auto& [name, value] : args.pairs) {
    const bool known =
        name == "--smoke" || name == "--floor-only" || name == "--rtufleet" || name == "--rounds" ||
        (name == "--only" &&
         (value == "single" || value == "six" || value == "paced" || value == "transcript"));
    if (!known) {
      std::fprintf(stderr,
                   "usage: rtusim_fleet_bench [--smoke] [--rtufleet PATH | --floor-only] "
                   "[--only single|six|paced|transcript] [--rounds R]\n");
      return 2;
    }
  }
  bench_context bench;
  bench.self = "/proc/self/exe";
  std::array<char, 4096> self{};
  const ssize_t self_length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  // readlink adds no closing zero, so the length it returns is used. If it fails, "/proc/self/exe"
  // remains, which in a forked child still names this program.
  if (self_length > 0) bench.self.assign(self.data(), static_cast<std::size_t>(self_length));
  bench.rtufleet = RTUFLEET_BINARY;
  bench.rtufleet = args.text("--rtufleet", bench.rtufleet);
  if (args.has("--floor-only")) bench.rtufleet.clear();
  const std::string only = args.text("--only", "");

  measure_plan plan;
  if (args.has("--smoke")) {
    // In the order of the fields: 1 round, 200 devices against 20, one thread, 200 devices in 6
    // processes, 200 paced ones, then the warm-up and the windows in seconds. An explicit --rounds
    // still overrides the count below.
    plan = measure_plan{true, 1, 200, 20, {1}, 200, 6, 200, 0.2, 0.5, 0.5, 0.5, 1.0};
  }
  plan.rounds = static_cast<int>(args.number("--rounds", plan.rounds));
  // The children inherit the environment, so the code reaches rtufleet without being on its
  // command line.
  setenv("RTUFLEET_AUTH", auth_code, 1);
  signal(SIGPIPE, SIG_IGN);
  // A writable array and not a literal, since mkdtemp replaces the X's in place.
  char work_dir[] = "/tmp/rtusim-fleet-bench-XXXXXX";
  if (mkdtemp(work_dir) == nullptr) {
    std::perror("rtusim_fleet_bench: mkdtemp");
    return 1;
  }
  bench.work_dir = work_dir;

  // The floor must stay first: its index 0 is what make_row takes as the base of the ratios.
  std::vector<fleet_kind> kinds = {fleet_kind::floor};
  if (!bench.rtufleet.empty()) kinds.push_back(fleet_kind::rtufleet);
  const std::size_t rounds = static_cast<std::size_t>(std::max(1, plan.rounds));

  std::vector<std::string> notes;
  bool all_ok = true;
  // Every kind once a round, each run described in the notes.
  auto run_rounds = [&](const std::function<fleet_setup(fleet_kind, std::size_t round)>& make) {
    measure_results results(kinds.size());
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        const fleet_setup setup = make(kinds[k], round);
        results[k].push_back(run_fleet(bench, setup));
        notes.push_back(describe(setup, results[k].back()));
        all_ok = all_ok && results[k].back().ok;
      }
    }
    return results;
  };
  auto label = [](fleet_kind kind, const std::string& who) {
    return std::string(kind == fleet_kind::floor ? "floor" : "rtufleet") + ", " + who;
  };
  const auto ratio_at_least = [](double goal) {
    // The goal tests share one signature, fleet figure and ratio, and each uses the one it is
    // about. The goal value is captured by copy, as the tests run later, when the table is
    // printed.
    return [goal](double, double ratio) { return ratio >= goal; };
  };
  const auto ratio_at_most = [](double goal) {
    return [goal](double, double ratio) { return ratio <= goal; };
  };
  const auto at_most = [](double goal) {
    return [goal](double fleet, double) { return fleet <= goal; };
  };

  std::vector<table_row> rows;
  auto add_row = [&](std::string measure, const figure_of& figure, std::string goal,
                     std::function<bool(double, double)> met, int decimals) {
    rows.push_back(make_row(std::move(measure), kinds.size(), rounds, figure, std::move(goal),
                            std::move(met), decimals));
  };

  if (only.empty() || only == "single") {
    for (const int threads : plan.single_threads) {
      const std::string who = std::to_string(plan.single_devices) + " devices, " +
                              std::to_string(threads) + (threads == 1 ? " thread" : " threads");
      // The same fleet with few devices: what it holds whatever their number.
      measure_results small, full;
      small = run_rounds([&](fleet_kind kind, std::size_t) {
        fleet_setup setup;
        setup.label = label(kind, std::to_string(plan.small_devices) + " devices, " +
                                      std::to_string(threads) + " thread(s)");
        setup.kind = kind;
        setup.devices = plan.small_devices;
        setup.fleet_threads = threads;
        // The server gets twice the fleet's threads, 8 at most, so that the fleet is more likely
        // to be what limits the rate: 2 for 1 thread, 8 for 4.
        setup.server_threads = std::min(2 * threads, 8);
        setup.warmup_s = plan.warmup_s / 2;
        setup.window_s = plan.warmup_s / 2;
        return setup;
      });
      full = run_rounds([&](fleet_kind kind, std::size_t round) {
        fleet_setup setup;
        setup.label = label(kind, who);
        setup.kind = kind;
        setup.devices = plan.single_devices;
        setup.fleet_threads = threads;
        setup.server_threads = std::min(2 * threads, 8);
        setup.warmup_s = plan.warmup_s;
        setup.window_s = plan.single_window_s;
        // The longer wait is done in the first round alone, so the later memory figure exists for
        // round 0 and growth gives none for the others.
        setup.longer_s = round == 0 ? plan.single_longer_s : 0;
        return setup;
      });
      auto growth = [&](bool later) -> figure_of {
        return [&small, &full, &plan, later](std::size_t kind,
                                             std::size_t round) -> std::optional<double> {
          if (kind >= full.size() || round >= full[kind].size() || !full[kind][round].ok ||
              !small[kind][round].ok || (later && round != 0)) {
            return std::nullopt;
          }
          const fleet_result& r = full[kind][round];
          const long rss = later ? r.rss_end_kib : r.rss_login_kib;
          // Subtracting the small fleet removes what a process holds regardless of its devices.
          // With 19000 and 100 devices, 64620 and 7920 KiB give 56700 / 18900 = 3 KiB per device.
          return static_cast<double>(rss - small[kind][round].rss_login_kib) /
                 static_cast<double>(plan.single_devices - plan.small_devices);
        };
      };
      add_row(who + ": answers/s",
              figure_from(full, [](const fleet_result& r) { return r.answers_per_s; }), ">= 0.8x",
              ratio_at_least(0.8), 0);
      add_row(who + ": time to all logged in (s)",
              figure_from(full, [](const fleet_result& r) { return r.login_s; }), "<= 2 s",
              at_most(2), 2);
      add_row(who + ": RSS growth per device, logged in (KiB)", growth(false),
              "<= 4 KiB (rtusim: ~89 KiB a process)", at_most(4), 2);
      // Takes the fleet figure of the row just added, so no other row may come in between. It is
      // copied into the goal test below, which runs after this loop is over.
      const std::optional<double> at_login = rows.back().fleet;
      add_row(
          who + ": RSS growth per device, " +
              figure_text(plan.single_window_s + plan.single_longer_s, 0) + " s later (KiB)",
          growth(true), "<= 4 KiB, flat",
          [at_login](double fleet, double) {
            // Flat means at most 0.25 KiB above the figure at login: after 3.10 KiB, 3.35 still
            // passes. Without a login figure the goal counts as missed.
            return fleet <= 4 && at_login && fleet <= *at_login + 0.25;
          },
          2);
    }
  }

  if (only.empty() || only == "six") {
    const std::string who = std::to_string(plan.six_devices) + " devices, " +
                            std::to_string(plan.six_processes) + " processes";
    const measure_results six = run_rounds([&](fleet_kind kind, std::size_t) {
      fleet_setup setup;
      setup.label = label(kind, who);
      setup.kind = kind;
      setup.devices = plan.six_devices;
      setup.processes = plan.six_processes;
      // Longer than the goal of 10 s, so that a slow fleet still yields a login time and shows as
      // a missed goal, not as a failed run.
      setup.login_bound_s = 30;
      setup.warmup_s = plan.warmup_s;
      setup.window_s = plan.six_window_s;
      return setup;
    });
    add_row(who + ": time to all logged in (s)",
            figure_from(six, [](const fleet_result& r) { return r.login_s; }), "<= 10 s",
            at_most(10), 2);
    add_row(who + ": answers/s",
            figure_from(six, [](const fleet_result& r) { return r.answers_per_s; }), ">= 0.8x",
            ratio_at_least(0.8), 0);
  }

  if (only.empty() || only == "paced") {
    const std::string who = std::to_string(plan.paced_devices) + " devices polled once a second";
    const measure_results paced = run_rounds([&](fleet_kind kind, std::size_t) {
      fleet_setup setup;
      setup.label = label(kind, who);
      setup.kind = kind;
      setup.devices = plan.paced_devices;
      setup.interval_ms = 1000;
      setup.poll_at_login = true;
      // Longer than the 1 s interval over which the first polls are spread, so every device has
      // had its first request before the window opens.
      setup.warmup_s = 1.5;
      setup.window_s = plan.paced_window_s;
      return setup;
    });
    add_row(who + ": p50 answer time (us)",
            figure_from(paced, [](const fleet_result& r) { return r.p50_us; }), "", {}, 1);
    add_row(who + ": p99 answer time (us)",
            figure_from(paced, [](const fleet_result& r) { return r.p99_us; }), "<= 2x",
            ratio_at_most(2), 1);
  }

  // The cost of --transcript: rtufleet with it beside rtufleet without it, taking turns.
  if (!bench.rtufleet.empty() && (only.empty() || only == "transcript")) {
    const std::string who =
        std::to_string(plan.paced_devices) + " devices polled once a second, --transcript";
    // Index 0 holds the runs without the transcript and index 1 those with it, so the rows built
    // from this put plain rtufleet in the floor column.
    measure_results transcribed(2);
    for (std::size_t round = 0; round < rounds; ++round) {
      for (const bool on : {false, true}) {
        fleet_setup setup;
        setup.label = std::string(on ? "rtufleet --transcript, " : "rtufleet, ") +
                      std::to_string(plan.paced_devices) + " devices polled once a second";
        setup.kind = fleet_kind::rtufleet;
        setup.devices = plan.paced_devices;
        setup.interval_ms = 1000;
        setup.poll_at_login = true;
        setup.warmup_s = 1.5;
        setup.window_s = plan.paced_window_s;
        setup.transcript = on;
        transcribed[on ? 1 : 0].push_back(run_fleet(bench, setup));
        notes.push_back(describe(setup, transcribed[on ? 1 : 0].back()));
        all_ok = all_ok && transcribed[on ? 1 : 0].back().ok;
      }
    }
    add_row(who + ": answers/s",
            figure_from(transcribed, [](const fleet_result& r) { return r.answers_per_s; }),
            ">= 0.9x", ratio_at_least(0.9), 0);
    add_row(who + ": p50 answer time (us)",
            figure_from(transcribed, [](const fleet_result& r) { return r.p50_us; }), "<= 1.1x",
            ratio_at_most(1.1), 1);
    add_row(who + ": p99 answer time (us)",
            figure_from(transcribed, [](const fleet_result& r) { return r.p99_us; }), "", {}, 1);
    add_row(who + ": fleet cores",
            figure_from(transcribed, [](const fleet_result& r) { return r.fleet_cores; }), "", {},
            3);
  }

  std::printf(
      "%zu round(s); each figure is the median of its rounds, each ratio the median of the "
      "rounds' ratios. Answers/s: one request outstanding per device, the next sent as soon as "
      "the answer is in (so the answer times of those runs, in the notes, are mostly the wait for "
      "the device's turn). Answer times: from the bench server's send to its receive. In the "
      "--transcript rows the floor column is rtufleet without --transcript, the rtufleet column "
      "with it.\n\n",
      rounds);
  std::printf("| measure | floor | rtufleet | ratio | goal |\n|---|---|---|---|---|\n");
  std::size_t missed = 0;
  for (const table_row& row : rows) {
    std::string goal = row.goal;
    // A goal is judged only when both figures exist. In a floor-only run, or after failed runs,
    // the row shows its goal without a verdict and doesn't count as missed.
    if (row.met && row.fleet && row.ratio) {
      const bool met = row.met(*row.fleet, *row.ratio);
      goal += met ? " (met)" : " (missed)";
      if (!met) ++missed;
    }
    const std::string ratio = row.ratio ? figure_text(row.ratio, 2) + "x" : "-";
    std::printf("| %s | %s | %s | %s | %s |\n", row.measure.c_str(),
                figure_text(row.floor, row.decimals).c_str(),
                figure_text(row.fleet, row.decimals).c_str(), ratio.c_str(), goal.c_str());
  }
  std::printf("\n");
  for (const std::string& note : notes) std::printf("- %s\n", note.c_str());
  if (bench.rtufleet.empty()) std::printf("\nrtufleet: not measured (floor only)\n");
  // A failed run outranks missed goals and leaves the working directory in place, so that the
  // processes' output can be read.
  if (!all_ok) {
    std::printf("\nsome runs failed; their files are in %s\n", bench.work_dir.c_str());
    return 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(bench.work_dir, ignored);
  // The smoke plan is too short for its figures to mean much, so missed goals don't affect its
  // exit status. Otherwise they give 3, apart from 1 for failed runs and 2 for wrong usage.
  if (!plan.smoke && missed > 0) {
    std::printf("\ngoals missed: %zu\n", missed);
    return 3;
  }
  return 0;
}

}  // namespace

// The mode word picks what this process is: run_fleet starts the same program again as "serve" and
// "floor". These modes have no options without a value, hence the empty flag list.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
    return serve_main(read_arguments(argc, argv, 2, {}));
  }
  if (argc > 1 && std::strcmp(argv[1], "floor") == 0) {
    return floor_main(read_arguments(argc, argv, 2, {}));
  }
  return run_main(argc, argv);
}
