// The fleet benchmark's server: accepts the devices, reads each login, then keeps one read request
// of two holding registers outstanding per device (or one each interval) and checks every answer
// with the master's checks. Raw epoll, one thread per SO_REUSEPORT listener, so that the server
// costs as little as it can beside the fleet it measures.
//
//   rtusim_fleet_server [--host H] [--port P] [--threads T] [--interval-ms I] [--expect N]
//                       [--duration S]
//
// It prints "port P" once it listens; its commands then come on standard input, one a line:
// "stats" (answered with one line, see format_snapshot) and "quit".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/fleet_protocol.h"
#include "link/heartbeat.h"
#include "link/login.h"
#include "modbus/master.h"
#include "platform/platform.h"

namespace rtusim::bench {
namespace {

// One thread's counters. Only its worker writes them; the control thread reads them.
struct server_counters {
  std::atomic<std::int64_t> first_accept_ns{0};
  std::atomic<std::int64_t> last_login_ns{0};
  std::atomic<std::uint64_t> accepted{0}, logins{0}, refused{0}, closed{0}, answers{0}, bad{0},
      heartbeats{0}, unexpected{0}, repeated_ids{0}, id_low{0}, id_high{0};
  std::array<std::atomic<std::uint64_t>, round_trip_histogram::bucket_count> histogram{};

  // The worker goes on counting while these loads run one after another, so a snapshot is not a
  // single instant: the histogram copy, taken last, may hold a few round trips that the answers
  // figure does not.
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
  // Two threads bumping one counter could both load 7 and both store 8, losing a count. That is
  // why the login total shared by the workers uses fetch_add instead.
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

// Until the login is complete its bytes gather in login; from then on unread bytes are in[0] to
// in[held - 1]. outstanding is true from the sending of a request to its answer. A closed
// connection keeps its object, because events, due_ and waiting_ may still point to it.
struct server_connection {
  int fd = -1;
  bool logged_in = false;
  bool outstanding = false;
  bool closed = false;
  std::size_t held = 0;
  std::int64_t sent_ns = 0;
  std::string login;
  std::array<std::uint8_t, 64> in{};
};

// The number a product id ends with ("dev00042": 42), or 0 when it ends with none.
std::uint64_t id_number(std::string_view product) {
  std::size_t begin = product.size();
  while (begin > 0 && product[begin - 1] >= '0' && product[begin - 1] <= '9') --begin;
  // More than nine digits count as no number, so the conversion below cannot overflow. For
  // "dev00042" begin stops at 3 and "00042" gives 42.
  if (begin == product.size() || product.size() - begin > 9) return 0;
  return std::strtoull(std::string(product.substr(begin)).c_str(), nullptr, 10);
}

// Device numbers already seen, across the threads of one server.
class id_registry {
 public:
  // True when the number had been seen before.
  bool repeated(std::uint64_t number) {
    // Numbers beyond the table are not tracked and count as new. Below, exchange marks and tests
    // in one step, so of two threads logging in the same number at once exactly one sees it as
    // repeated.
    if (number >= seen_.size()) return false;
    return seen_[number].exchange(1, std::memory_order_relaxed) != 0;
  }

 private:
  // One slot for each number from 0 to 1048575. Atomics cannot be moved, so the vector gets its
  // full size here and must not grow later.
  std::vector<std::atomic<std::uint8_t>> seen_ = std::vector<std::atomic<std::uint8_t>>(1 << 20);
};

// One thread's event loop over its listener and the connections accepted there. A connection goes
// from accept_waiting to read_login, then through start_polling into a cycle of send_request and
// take_answers, by way of due_ when there is an interval. Connections, due_ and waiting_ belong to
// this thread alone; ids_ and logins_ are shared with the other workers, and counters_ is read
// from outside.
class server_worker {
 public:
  // Options, ids and logins are kept by reference and must outlive the worker's thread; serve
  // holds them on its stack and joins the threads before it returns.
  server_worker(const server_options& options, int listener, id_registry& ids,
                std::atomic<std::uint64_t>& logins)
      : options_(options), listener_(listener), ids_(ids), logins_(logins) {}

  server_counters& counters() { return counters_; }

  void run(const std::atomic<bool>& stopping) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{};
    listening.events = EPOLLIN;
    // A null pointer marks the listener's events; a connection's event carries its address.
    listening.data.ptr = nullptr;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listening);
    std::array<epoll_event, 512> events{};
    while (!stopping.load(std::memory_order_relaxed)) {
      // The login that reaches the expected number may happen on another thread, which sends no
      // wake-up, so each worker finds out by testing the shared total on every turn of the loop.
      if (!polling_ && logins_.load(std::memory_order_relaxed) >= options_.expect) {
        polling_ = true;
        for (server_connection* c : waiting_) {
          if (!c->closed) start_polling(*c, now_ns());
        }
        std::vector<server_connection*>().swap(waiting_);
      }
      // Before the polls begin the wait is at most 2 ms, so that the start is noticed soon;
      // afterwards it is at most 100 ms, which bounds how late a stop is seen.
      std::int64_t wait_ns = polling_ ? 100000000 : 2000000;
      // The wait ends at the earliest due request: one due in 3 ms shortens 100 ms to 3, and one
      // already late gives 0, so the events are collected without sleeping.
      if (!due_.empty())
        wait_ns = std::clamp<std::int64_t>(due_.top().first - now_ns(), 0, wait_ns);
      const timespec wait{static_cast<time_t>(wait_ns / 1000000000), wait_ns % 1000000000};
      // This call takes its timeout in nanoseconds, where epoll_wait would round a due time to
      // whole milliseconds. On an error n is -1 and the loop over the events is skipped.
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
    for (server_connection& c : connections_) {
      if (!c.closed) close(c.fd);
    }
    close(epoll_);
  }

 private:
  using due_entry = std::pair<std::int64_t, server_connection*>;

  // Accepts until accept4 fails, normally because the queue is empty. The listener must be
  // non-blocking, or the last call would hold up every device of this thread.
  void accept_waiting() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (counters_.first_accept_ns.load(std::memory_order_relaxed) == 0) {
        counters_.first_accept_ns.store(now_ns(), std::memory_order_relaxed);
      }
      bump(counters_.accepted);
      const int one = 1;
      // Without this the system may hold a small request back until earlier data is acknowledged,
      // and that delay would show up as the fleet's round trip.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      server_connection& c = connections_.emplace_back();
      c.fd = fd;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &c;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
  }

  // One recv for each event is enough: epoll is level-triggered here, so bytes left in the socket
  // raise the event again on the next wait.
  void on_readable(server_connection& c) {
    if (!c.logged_in) {
      read_login(c);
      return;
    }
    const ssize_t n = recv(c.fd, c.in.data() + c.held, c.in.size() - c.held, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close_connection(c);
      return;
    }
    if (n < 0) return;
    c.held += static_cast<std::size_t>(n);
    take_answers(c, now_ns());
  }

  void read_login(server_connection& c) {
    std::array<char, 1100> bytes{};
    const ssize_t n = recv(c.fd, bytes.data(), bytes.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      close_connection(c);
      return;
    }
    if (n < 0) return;
    c.login.append(bytes.data(), static_cast<std::size_t>(n));
    const link::device_login login = link::read_login(c.login);
    if (login.status == link::login_status::incomplete) return;
    // What follows the login in the same bytes already belongs to the polled stream: 24 bytes
    // received with a login of 20 leave 4, which move to the front of in. More than in can hold is
    // refused along with a malformed login or a wrong code.
    const std::size_t rest = c.login.size() - login.length;
    if (login.status != link::login_status::complete || !link::codes_match(login.code, auth_code) ||
        rest > c.in.size()) {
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
    // Zero in id_low means that no number has been seen yet, so number 0 stays out of the range.
    // Logins 42, 7 and 50 leave id_low at 7 and id_high at 50.
    if (number != 0) {
      const std::uint64_t low = counters_.id_low.load(std::memory_order_relaxed);
      if (low == 0 || number < low) counters_.id_low.store(number, std::memory_order_relaxed);
      if (number > counters_.id_high.load(std::memory_order_relaxed)) {
        counters_.id_high.store(number, std::memory_order_relaxed);
      }
    }
    logins_.fetch_add(1, std::memory_order_relaxed);
    if (polling_) {
      start_polling(c, now);
    } else {
      waiting_.push_back(&c);
    }
    // These bytes have left the socket and will raise no event of their own, so they are handled
    // now, after start_polling has had the chance to send the first request.
    if (c.held > 0) take_answers(c, now);
  }

  void start_polling(server_connection& c, std::int64_t now) {
    if (options_.interval_ns == 0) {
      send_request(c);
      return;
    }
    // Spread the devices' first polls evenly over one interval.
    ++login_sequence_;
    // Multiples of the golden ratio's fraction fall evenly whatever the number of devices: the
    // first three give 0.618, 0.236 and 0.854, so with an interval of 1000 ms they poll after
    // about 618, 236 and 854 ms.
    const double phase = std::fmod(static_cast<double>(login_sequence_) * 0.6180339887, 1.0);
    due_.emplace(now + static_cast<std::int64_t>(phase * static_cast<double>(options_.interval_ns)),
                 &c);
  }

  // Consumes whole heartbeats and answers from the front of in, leaves an incomplete tail for the
  // next recv, and then arranges the next request if an answer came.
  void take_answers(server_connection& c, std::int64_t now) {
    std::size_t at = 0;
    bool answered = false;
    while (at < c.held) {
      const std::span<const std::uint8_t> rest(c.in.data() + at, c.held - at);
      // An answer starts with the unit address, 1 in request_, so a leading '*' suggests a
      // heartbeat. A partial one waits for more bytes; anything else beginning with '*' goes on to
      // the answer check.
      if (rest[0] == '*') {
        if (link::starts_with_heartbeat(rest)) {
          bump(counters_.heartbeats);
          at += link::heartbeat_text.size();
          continue;
        }
        if (link::is_heartbeat_prefix(rest)) break;
      }
      if (!c.outstanding) {
        bump(counters_.unexpected);
        close_connection(c);
        return;
      }
      const modbus::answer a = modbus::read_answer(request_, rest);
      if (a.status == modbus::answer_status::incomplete) break;
      if (a.status == modbus::answer_status::good) {
        bump(counters_.answers);
        // The difference can be negative: read_login takes now before start_polling sends, so
        // sent_ns may be the later of the two. Unclamped, it would become a huge unsigned round
        // trip.
        auto& bucket = counters_.histogram[round_trip_histogram::bucket_of(
            static_cast<std::uint64_t>(std::max<std::int64_t>(now - c.sent_ns, 0)))];
        bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      } else {
        // A bad answer still ends the request, so the device goes on being polled; it is left out
        // of the histogram.
        bump(counters_.bad);
      }
      at += a.length;
      c.outstanding = false;
      answered = true;
    }
    c.held -= at;
    std::memmove(c.in.data(), c.in.data() + at, c.held);
    if (!answered) return;
    if (options_.interval_ns == 0) {
      send_request(c);
      return;
    }
    // The interval runs from request to request, not from the answer: sent at 5000 ms with an
    // interval of 1000, an answer at 5030 puts the next request at 6000, while an answer at 6200
    // sends it at once.
    const std::int64_t due = c.sent_ns + options_.interval_ns;
    if (due <= now) {
      send_request(c);
    } else {
      due_.emplace(due, &c);
    }
  }

  void send_request(server_connection& c) {
    // Taken before the send, so that the round trip includes the system call. A send that takes
    // fewer bytes than the whole frame is treated as a failure, since the rest is not kept for
    // later.
    c.sent_ns = now_ns();
    c.outstanding = true;
    if (send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      close_connection(c);
    }
  }

  void send_due(std::int64_t now) {
    while (!due_.empty() && due_.top().first <= now) {
      // Closing a connection does not search the queue for its entry; the stale entry is dropped
      // here when its time comes.
      server_connection* c = due_.top().second;
      due_.pop();
      if (!c->closed && !c->outstanding) send_request(*c);
    }
  }

  void close_connection(server_connection& c) {
    // A second close of the same number could hit a descriptor that the system has since given to
    // a new connection.
    if (c.closed) return;
    c.closed = true;
    close(c.fd);
    if (c.logged_in) bump(counters_.closed);
  }

  const server_options& options_;
  int listener_;
  id_registry& ids_;
  std::atomic<std::uint64_t>& logins_;  // of every thread
  // Reads options_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  bool polling_ = options_.expect == 0;
  std::vector<server_connection*> waiting_;  // logged in before the polls began
  int epoll_ = -1;
  server_counters counters_;
  std::deque<server_connection> connections_;  // kept to the end, so pointers to them stay good
  // std::greater turns the queue round, so that top() is the earliest due time.
  std::priority_queue<due_entry, std::vector<due_entry>, std::greater<>> due_;
  std::uint64_t login_sequence_ = 0;
  const modbus::request_frame request_ = modbus::make_read_request(1, 3, 0, 2);
};

int listen_on(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be set on every listener before its bind, or the second thread's bind to the same port
  // would fail.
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

// Serves until "quit", the end of the commands or the end of the duration.
int serve(const server_options& options) {
  platform::raise_open_file_limit();
  signal(SIGPIPE, SIG_IGN);

  // One listener per thread on the same port; the system shares the connections out.
  std::vector<int> listeners;
  // With port 0 the system picks one for the first listener; bound_port reads it back and the
  // remaining listeners bind to that same number.
  int port = options.port;
  for (int t = 0; t < options.threads; ++t) {
    const int fd = listen_on(options.host, port);
    if (fd < 0) {
      std::fprintf(stderr, "rtusim_fleet_server: cannot listen on %s:%d: %s\n",
                   options.host.c_str(), port, std::strerror(errno));
      return 1;
    }
    port = bound_port(fd);
    listeners.push_back(fd);
  }
  // Printed once all listeners exist, so a device may connect at once and wait in the backlog
  // until the workers run. The flush matters because standard output to a pipe is held in a
  // buffer.
  std::printf("port %d\n", port);
  std::fflush(stdout);

  id_registry ids;
  std::atomic<std::uint64_t> logins{0};
  std::vector<std::unique_ptr<server_worker>> workers;
  for (const int fd : listeners) {
    workers.push_back(std::make_unique<server_worker>(options, fd, ids, logins));
  }
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, &stopping] { w->run(stopping); });

  // Commands, one a line, until "quit", the end of the input or the end of the duration.
  const std::int64_t deadline = now_ns() + options.duration_s * 1000000000;
  std::string pending;
  bool running = true;
  while (running && now_ns() < deadline) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // The 200 ms bound lets the loop test the deadline even when no command comes.
    if (poll(&input, 1, 200) <= 0) continue;
    std::array<char, 256> bytes{};
    const ssize_t n = read(STDIN_FILENO, bytes.data(), bytes.size());
    if (n <= 0) break;
    pending.append(bytes.data(), static_cast<std::size_t>(n));
    // A read may end in the middle of a line or hold several: "sta" stays in pending until "ts"
    // and the newline arrive.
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
  stopping = true;
  // The workers accept on the listeners until they stop, so the listeners are closed only after
  // every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (const int fd : listeners) close(fd);
  return 0;
}

}  // namespace
}  // namespace rtusim::bench

int main(int argc, char** argv) {
  rtusim::bench::server_options options;
  CLI::App app("The fleet benchmark's server", "rtusim_fleet_server");
  app.add_option("--host", options.host, "the address to listen on");
  app.add_option("--port", options.port, "the port; 0: one of the system's choosing");
  app.add_option("--threads", options.threads, "threads, each with a listener of its own")
      ->check(CLI::PositiveNumber);
  long interval_ms = 0;
  app.add_option("--interval-ms", interval_ms,
                 "the time from one request of a device to its next; 0: at each answer");
  app.add_option("--expect", options.expect, "the polls begin once this many devices are in");
  app.add_option("--duration", options.duration_s, "the longest it runs, in seconds");
  CLI11_PARSE(app, argc, argv);
  options.interval_ns = std::int64_t{interval_ms} * 1000000;
  return rtusim::bench::serve(options);
}
