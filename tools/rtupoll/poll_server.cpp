#include "tools/rtupoll/poll_server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/common/dashboard.h"
#include "tools/common/http_server.h"
#include "tools/common/ip_address.h"
#include "tools/common/log_output.h"
#include "tools/common/prometheus.h"
#include "tools/common/report.h"
#include "tools/common/run_loop.h"
#include "tools/common/run_outputs.h"
#include "tools/common/tls.h"
#include "tools/common/workers.h"
#include "tools/rtupoll/poll_metrics.h"
#include "tools/rtupoll/poll_series.h"
#include "tools/rtupoll/poll_session.h"
#include "tools/rtupoll/poll_transcript.h"
#include "tools/rtupoll/thresholds.h"

namespace rtusim::rtupoll {

using tools::log_output;

namespace {

using tcp = boost::asio::ip::tcp;

// After a failed accept (most often for want of descriptors) the listener rests this long, so
// that a full descriptor table does not turn the loop into a spin; the waiting connections stay
// in the backlog meanwhile.
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr int accepts_per_turn = 64;
// The listener's own lines (failed accepts, connections turned away) show at most this often.
constexpr auto listener_line_every = std::chrono::seconds(1);
// One receive of one device at most, before the loop turns to the others.
constexpr std::size_t receive_size = 16384;
// With TLS: one read of a device's link, and the requests that may wait for the link to take
// them (more is a device that does not read).
constexpr std::size_t link_read_size = 4096;
constexpr std::size_t link_output_limit = 65536;

struct run_state;
class event_loop;

// One connection on its event loop: the socket, one timer and the session, all used by that loop's
// thread alone, so nothing here is locked. A device is reused for the loop's next connection.
// With TLS the socket goes into a TLS link, whose handshake must pass within the login timeout
// before the session begins; the link is then read and written by its own operations.
class device final : public request_sink {
 public:
  explicit device(event_loop& loop);

  void start(tcp::socket socket, std::string_view peer);
  void stop(poll_clock::time_point now);
  void abandon();
  bool open() const { return open_; }

  bool send(std::span<const std::uint8_t> bytes) override;

 private:
  void wait_readable();
  void readable();
  void after_event(poll_clock::time_point now);
  void arm(poll_clock::time_point wake);
  void end();
  void handshake(const std::string& peer);
  void handshake_failed(const std::string& peer, const std::string& why);
  void read_link();
  void write_link();

  event_loop& loop_;
  tcp::socket socket_;
  // The TLS link of the connection, while there is one; its handlers return once it is another.
  std::shared_ptr<tools::tls_link> link_;
  bool handshaking_ = false;
  std::vector<std::uint8_t> link_in_;
  std::vector<std::uint8_t> link_out_;      // requests waiting for the link
  std::vector<std::uint8_t> link_sending_;  // what the link is writing
  bool link_writing_ = false;
  boost::asio::steady_timer timer_;
  poll_session session_;
  poll_clock::time_point armed_for_ = poll_clock::time_point::max();
  std::uint32_t generation_ = 0;  // a handler of an earlier connection finds another number here
  bool open_ = false;
};

class event_loop final : public line_sink {
 public:
  explicit event_loop(run_state& run);

  void write_line(std::string_view line) override;

  // These run on the loop's own thread.
  void add(tcp::socket socket, const std::string& peer);
  void stop_polls();
  void abandon();
  void device_ended(device& d, bool logged_in);

  boost::asio::io_context context{1};
  std::shared_ptr<const tools::tls_context> tls;  // null: plain links
  poll_stats stats;
  loop_share share;
  std::array<std::uint8_t, receive_size> buffer{};

 private:
  void finish();

  run_state& run_;
  std::deque<device> devices_;
  std::vector<device*> free_;
  long open_ = 0;
  bool stopping_ = false;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// The listening socket, on the first loop; it hands each connection to the loops in turn.
class listener {
 public:
  listener(run_state& run, event_loop& home) : run_(run), home_(home) {}

  // Opens the socket; false with the reason when it cannot.
  bool open(const poll_settings& settings, std::string& why);
  int port() const;
  void start() { wait(); }
  void close();

 private:
  void wait();
  void ready();
  void failed(const boost::system::error_code& error);
  void turn_away(tcp::socket& socket, const std::string& peer);

  run_state& run_;
  event_loop& home_;
  tcp::acceptor acceptor_{home_.context};
  boost::asio::steady_timer pause_{home_.context};
  std::size_t next_loop_ = 0;
  poll_clock::time_point failure_shown_{};
  poll_clock::time_point turn_away_shown_{};
  bool closed_ = false;
};

// What the loops share. The loops and the control thread, which waits for the signals, reach
// each other by posting to one another's contexts.
struct run_state {
  run_state(const poll_settings& s, tools::run_outputs& o, boost::asio::io_context& c)
      : settings(s), plan(s), outputs(o), log(*o.trace()), control(c) {}

  const poll_settings& settings;
  const poll_plan plan;
  tools::run_outputs& outputs;
  log_output& log;
  std::deque<event_loop> loops;
  std::vector<boost::asio::io_context*> contexts;  // the loops'
  std::optional<listener> door;
  boost::asio::io_context& control;
  std::atomic<long> held{0};          // connections open now
  std::atomic<long> devices_done{0};  // logged-in devices that ended
  // The figures once a second, sampled on the control thread.
  tools::time_series series{poll_series_columns(), true};
  const std::int64_t started_s = tools::unix_second_now();
  std::int64_t samples = 0;
  // The figures as the control thread last gathered them, once a second: what a scrape and the
  // live page show, so that an HTTP answer never waits on a loop busy with its devices.
  std::mutex gathered_lock;
  std::shared_ptr<const poll_stats> gathered;
  // On the control thread: 0 running, 1 stopping (awaiting the outstanding answers), 2 ending now.
  int stop_level = 0;
  bool door_closed = false;
  poll_clock::time_point started = poll_clock::now();

  void request_stop(int level);
};

device::device(event_loop& loop)
    : loop_(loop), socket_(loop.context), timer_(loop.context), session_(loop.share, *this) {}

void device::start(tcp::socket socket, std::string_view peer) {
  socket_ = std::move(socket);
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  ++generation_;
  open_ = true;
  armed_for_ = poll_clock::time_point::max();
  if (loop_.tls) {
    handshake(std::string(peer));
    return;
  }
  const auto now = poll_clock::now();
  session_.begin(peer, now);
  wait_readable();
  after_event(now);
}

void device::stop(poll_clock::time_point now) {
  if (handshaking_) {
    end();
    return;
  }
  session_.stop(now);
  after_event(now);
}

void device::abandon() {
  if (!handshaking_) session_.abandon();
  end();
}

void device::handshake(const std::string& peer) {
  link_ = tools::make_tls_server_link(loop_.tls, std::move(socket_));
  handshaking_ = true;
  link_out_.clear();
  link_writing_ = false;
  link_in_.resize(link_read_size);
  // A client that never finishes its handshake does not hold its descriptor for ever.
  timer_.expires_after(loop_.share.plan.login_timeout);
  timer_.async_wait([this, g = generation_, peer](const boost::system::error_code& e) {
    if (!e && g == generation_ && handshaking_) {
      handshake_failed(peer, "no handshake within the login timeout");
    }
  });
  link_->handshake([this, l = link_.get(), peer](const std::string& failure) {
    if (l != link_.get()) return;
    if (!failure.empty()) {
      handshake_failed(peer, failure);
      return;
    }
    handshaking_ = false;
    timer_.cancel();
    const auto now = poll_clock::now();
    session_.begin(peer, now);
    read_link();
    after_event(now);
  });
}

// Counted and shown; the other devices go on as they were.
void device::handshake_failed(const std::string& peer, const std::string& why) {
  ++loop_.stats.tls_handshakes_failed;
  if (!loop_.share.plan.quiet) loop_.write_line(peer + ": TLS handshake failed: " + why);
  end();
}

void device::read_link() {
  link_->read_some(
      link_in_, [this, l = link_.get()](const boost::system::error_code& e, std::size_t count) {
        if (l != link_.get()) return;
        if (e) {
          session_.link_closed(e != boost::asio::error::eof && !tools::tls_peer_closed(e));
          end();
          return;
        }
        const auto now = poll_clock::now();
        session_.received(std::span(link_in_).first(count), now);
        if (session_.ended()) {
          end();
          return;
        }
        read_link();
        after_event(now);
      });
}

// What waited goes in one write; what comes meanwhile waits for the next.
void device::write_link() {
  link_sending_.swap(link_out_);
  link_out_.clear();
  link_writing_ = true;
  link_->write(link_sending_,
               [this, l = link_.get()](const boost::system::error_code& e, std::size_t) {
                 if (l != link_.get()) return;
                 link_writing_ = false;
                 // A failed write shows again in the read, which ends the session.
                 if (!e && !link_out_.empty()) write_link();
               });
}

bool device::send(std::span<const std::uint8_t> bytes) {
  if (link_) {
    if (link_out_.size() + bytes.size() > link_output_limit) return false;
    link_out_.insert(link_out_.end(), bytes.begin(), bytes.end());
    if (!link_writing_) write_link();
    return true;
  }
  boost::system::error_code error;
  const std::size_t sent = socket_.send(boost::asio::buffer(bytes.data(), bytes.size()), 0, error);
  // A request is a few bytes: a socket that cannot take them whole belongs to a device that has
  // stopped reading, and that link is as good as failed.
  return !error && sent == bytes.size();
}

void device::wait_readable() {
  socket_.async_wait(tcp::socket::wait_read,
                     [this, g = generation_](const boost::system::error_code& e) {
                       if (g == generation_ && !e) readable();
                     });
}

void device::readable() {
  boost::system::error_code error;
  const std::size_t count = socket_.read_some(boost::asio::buffer(loop_.buffer), error);
  const auto now = poll_clock::now();
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
    wait_readable();
    return;
  }
  if (error) {
    session_.link_closed(error != boost::asio::error::eof);
    end();
    return;
  }
  session_.received(std::span(loop_.buffer).first(count), now);
  if (session_.ended()) {
    end();
    return;
  }
  if (count == loop_.buffer.size()) {
    // More may wait, and the socket will not say so again: read on after the others had a turn.
    boost::asio::post(loop_.context, [this, g = generation_] {
      if (g == generation_) readable();
    });
  } else {
    wait_readable();
  }
  after_event(now);
}

void device::after_event(poll_clock::time_point now) {
  if (session_.ended()) {
    end();
    return;
  }
  const auto wake = session_.next_wake(now);
  if (wake < armed_for_) arm(wake);
}

void device::arm(poll_clock::time_point wake) {
  armed_for_ = wake;
  timer_.expires_at(wake);
  timer_.async_wait([this, g = generation_, wake](const boost::system::error_code& e) {
    if (e || g != generation_ || wake != armed_for_) return;
    armed_for_ = poll_clock::time_point::max();
    const auto now = poll_clock::now();
    session_.time_passed(now);
    after_event(now);
  });
}

void device::end() {
  if (!open_) return;
  open_ = false;
  ++generation_;
  boost::system::error_code ignored;
  if (link_) {
    link_->close();
    link_.reset();
  }
  socket_.close(ignored);
  timer_.cancel();
  armed_for_ = poll_clock::time_point::max();
  const bool logged_in = !handshaking_ && session_.logged_in();
  handshaking_ = false;
  loop_.device_ended(*this, logged_in);
}

event_loop::event_loop(run_state& run)
    : share{run.plan, stats, *this, {}}, run_(run), work_(boost::asio::make_work_guard(context)) {
  stats.steps = step_figures_of(run.plan);
}

void event_loop::write_line(std::string_view line) {
  run_.log.line(line);
}

void event_loop::add(tcp::socket socket, const std::string& peer) {
  // Once the devices asked for have had their polls the run is ending, though the word to stop
  // may not have come yet: a device that dials in meanwhile is closed, as one that comes while the
  // loops stop, not polled as one more.
  const long wanted = run_.settings.devices;
  if (stopping_ || (wanted > 0 && run_.devices_done.load() >= wanted)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    --run_.held;
    return;
  }
  device* d = nullptr;
  if (free_.empty()) {
    d = &devices_.emplace_back(*this);
  } else {
    d = free_.back();
    free_.pop_back();
  }
  ++open_;
  d->start(std::move(socket), peer);
}

void event_loop::device_ended(device& d, bool logged_in) {
  --open_;
  --run_.held;
  free_.push_back(&d);
  if (logged_in) {
    const long done = ++run_.devices_done;
    if (run_.settings.devices > 0 && done == run_.settings.devices) {
      boost::asio::post(run_.control, [&run = run_] { run.request_stop(1); });
    }
  }
  if (stopping_ && open_ == 0) finish();
}

void event_loop::stop_polls() {
  if (stopping_) return;
  stopping_ = true;
  const auto now = poll_clock::now();
  for (device& d : devices_) {
    if (d.open()) d.stop(now);
  }
  if (open_ == 0) finish();
}

void event_loop::abandon() {
  stopping_ = true;
  for (device& d : devices_) {
    if (d.open()) d.abandon();
  }
  finish();
}

void event_loop::finish() {
  work_.reset();
}

bool listener::open(const poll_settings& settings, std::string& why) {
  boost::system::error_code error;
  const auto address = tools::read_ip_address(settings.host);
  if (!address) {
    why = "not an IPv4 or IPv6 address";
    return false;
  }
  const tcp::endpoint local(*address, static_cast<std::uint16_t>(settings.port));
  acceptor_.open(local.protocol(), error);
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && settings.reuse_port && !platform::allow_port_sharing(acceptor_.native_handle())) {
    why = "this system cannot share a port between listeners";
    return false;
  }
  if (!error) {
    acceptor_.bind(local, error);
  }
  if (!error) acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  if (!error) acceptor_.non_blocking(true, error);
  if (error) {
    why = error.message();
    return false;
  }
  return true;
}

int listener::port() const {
  boost::system::error_code error;
  const tcp::endpoint local = acceptor_.local_endpoint(error);
  return error ? -1 : local.port();
}

void listener::close() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
}

void listener::wait() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& e) {
    if (!e && !closed_) ready();
  });
}

void listener::ready() {
  const long most = run_.settings.max_devices;
  for (int turn = 0; turn < accepts_per_turn; ++turn) {
    event_loop& target = run_.loops[next_loop_];
    boost::system::error_code error;
    tcp::endpoint peer_end;
    tcp::socket socket = acceptor_.accept(target.context, peer_end, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      wait();
      return;
    }
    if (error == boost::asio::error::connection_aborted) continue;
    if (error) {
      failed(error);
      return;
    }
    ++home_.stats.connections;
    std::string peer = tools::host_port_text(peer_end.address().to_string(), peer_end.port());
    if (most > 0 && run_.held.load() >= most) {
      turn_away(socket, peer);
      continue;
    }
    ++run_.held;
    next_loop_ = (next_loop_ + 1) % run_.loops.size();
    if (&target == &home_) {
      target.add(std::move(socket), peer);
    } else {
      boost::asio::post(target.context,
                        [&target, s = std::move(socket), p = std::move(peer)]() mutable {
                          target.add(std::move(s), p);
                        });
    }
  }
  // More may wait, and the socket will not say so again: accept on after the devices had a turn.
  boost::asio::post(home_.context, [this] {
    if (!closed_) ready();
  });
}

void listener::failed(const boost::system::error_code& error) {
  ++home_.stats.accept_failures;
  const auto now = poll_clock::now();
  if (!run_.plan.quiet && now - failure_shown_ >= listener_line_every) {
    failure_shown_ = now;
    home_.write_line("accept failed: " + error.message() + " (" +
                     std::to_string(home_.stats.accept_failures) + " so far); trying again in " +
                     std::to_string(accept_pause.count()) + " ms");
  }
  // Waiting for the socket would wake at once, the backlog being full: rest, then try again.
  pause_.expires_after(accept_pause);
  pause_.async_wait([this](const boost::system::error_code& e) {
    if (!e && !closed_) ready();
  });
}

void listener::turn_away(tcp::socket& socket, const std::string& peer) {
  ++home_.stats.turned_away;
  boost::system::error_code ignored;
  socket.close(ignored);
  const auto now = poll_clock::now();
  if (!run_.plan.quiet && now - turn_away_shown_ >= listener_line_every) {
    turn_away_shown_ = now;
    home_.write_line(peer + ": turned away: " + std::to_string(run_.settings.max_devices) +
                     " connections held, as many as --max-devices allows (" +
                     std::to_string(home_.stats.turned_away) + " turned away so far)");
  }
}

void run_state::request_stop(int level) {
  if (level <= stop_level) return;
  stop_level = level;
  const auto tell_loops = [this] {
    for (event_loop& loop : loops) {
      if (stop_level == 1) {
        boost::asio::post(loop.context, [&loop] { loop.stop_polls(); });
      } else {
        boost::asio::post(loop.context, [&loop] { loop.abandon(); });
      }
    }
  };
  if (door_closed) {
    tell_loops();
    return;
  }
  // The listener closes first: every connection it handed on is then queued on its loop before
  // the word to stop comes.
  boost::asio::post(loops.front().context, [this, tell_loops] {
    door->close();
    boost::asio::post(control, [this, tell_loops] {
      door_closed = true;
      tell_loops();
    });
  });
}

void warn_about_the_open_file_limit(const poll_settings& settings) {
  const long limit = platform::raise_open_file_limit();
  const long room = room_for_devices(limit, settings.threads, settings.metrics_host.has_value());
  const long wanted = std::max<long>(settings.max_devices, settings.devices);
  if (room < 0 || wanted <= room) return;
  std::fprintf(stderr,
               "rtupoll: warning: this process may open %ld files (its hard limit), room for "
               "about %ld devices, fewer than the %ld asked for; raise the hard limit (ulimit -Hn, "
               "LimitNOFILE= or /etc/security/limits.conf), or share the port among several "
               "rtupolls with --reuse-port\n",
               limit, room, wanted);
}

double seconds_since(poll_clock::time_point start) {
  return std::chrono::duration<double>(poll_clock::now() - start).count();
}

// The figures of every loop now, each loop adding its own on its own thread, so that a scrape
// never reads what a loop is writing; nothing when a loop does not answer in time (the loops have
// ended, or are ending).
std::optional<poll_stats> figures_now(run_state& run) {
  poll_stats total;
  if (!tools::visit_loops(
          run.contexts, [&](std::size_t k) { total.add(run.loops[k].stats); },
          std::chrono::seconds(1))) {
    return std::nullopt;
  }
  total.devices_wanted = run.settings.devices;
  total.duration_s = seconds_since(run.started);
  total.log_lines_dropped = run.outputs.trace_dropped();
  total.transcript_lines_dropped = run.outputs.transcript_dropped();
  return total;
}

// The devices logged in now: those that did, less those that ended since.
long online_now(const run_state& run, const poll_stats& stats) {
  return stats.devices_seen - run.devices_done.load();
}

// The next second's point of the series, from the figures as they are now.
void sample(run_state& run, const poll_stats& stats) {
  run.series.sample(run.started_s + run.samples++,
                    poll_series_totals(stats, online_now(run, stats)), &stats.round_trips);
}

void keep_gathered(run_state& run, const poll_stats& stats) {
  auto kept = std::make_shared<const poll_stats>(stats);
  const std::lock_guard lock(run.gathered_lock);
  run.gathered = std::move(kept);
}

std::shared_ptr<const poll_stats> last_gathered(run_state& run) {
  const std::lock_guard lock(run.gathered_lock);
  return run.gathered;
}

std::string summary_json_of(const run_state& run, const poll_stats& stats,
                            const std::vector<threshold_result>& judged) {
  return tools::summary_with(summary_json(stats, judged), run.settings.shown_settings, run.series);
}

// What the live page reads now: the summary as last gathered with the settings, the recent seconds
// and the round trips.
std::optional<std::string> live_figures(run_state& run) {
  const std::shared_ptr<const poll_stats> now = last_gathered(run);
  nlohmann::ordered_json summary = nlohmann::ordered_json::parse(
      summary_json(*now, judge_thresholds(run.settings.thresholds, *now)));
  summary["settings"] = run.settings.shown_settings;
  return tools::live_json({.program = "rtupoll",
                           .summary = std::move(summary),
                           .series = &run.series,
                           .round_trips = &now->round_trips});
}

// The figures so far in the --summary-json file.
void write_snapshot(run_state& run) {
  if (!run.settings.summary_json) return;
  const std::optional<poll_stats> now = figures_now(run);
  if (now) {
    run.outputs.write_summary(
        summary_json_of(run, *now, judge_thresholds(run.settings.thresholds, *now)));
  }
}

}  // namespace

long room_for_devices(long limit, int loops, bool metrics) {
  const long others = 16 + 3L * loops + (metrics ? tools::http_descriptors : 0);
  return limit < 0 ? -1 : std::max(0L, limit - others);
}

int run_poll_server(const poll_settings& settings) {
  platform::ignore_broken_pipes();
  warn_about_the_open_file_limit(settings);
  tools::run_loop run_loop;
  const std::size_t log_limit = static_cast<std::size_t>(settings.log_buffer_kb) * 1024;
  // As the log, the transcript waits in at most --log-buffer-kb for a slow disk.
  const std::unique_ptr<tools::run_outputs> outputs =
      tools::run_outputs::open({.program = "rtupoll",
                                .trace = true,
                                .trace_limit = log_limit,
                                .transcript = settings.transcript,
                                .transcript_limit = log_limit,
                                .summary_json = settings.summary_json});
  if (!outputs) return usage_error;
  std::optional<poll_transcript> observer;
  if (outputs->transcript_file() != nullptr) observer.emplace(*outputs->transcript_file());
  std::shared_ptr<const tools::tls_context> tls;
  if (!settings.tls_cert.empty()) {
    std::string why;
    tls = tools::make_tls_server_context({.ca = settings.tls_client_ca,
                                          .cert = settings.tls_cert,
                                          .key = settings.tls_key,
                                          .key_passphrase = settings.tls_key_passphrase},
                                         why);
    if (!tls) {
      std::fprintf(stderr, "rtupoll: --tls-cert: %s\n", why.c_str());
      return usage_error;
    }
  }
  run_state run(settings, *outputs, run_loop.control());
  const std::uint64_t seed = settings.seed.value_or(static_cast<std::uint64_t>(std::time(nullptr)));
  for (int k = 0; k < settings.threads; ++k) {
    event_loop& loop = run.loops.emplace_back(run);
    loop.tls = tls;
    loop.share.observer = observer ? &*observer : nullptr;
    // Each loop draws its own places, so that the loops' devices are spread alike.
    std::seed_seq loop_seed{static_cast<std::uint32_t>(seed),
                            static_cast<std::uint32_t>(seed >> 32), static_cast<std::uint32_t>(k)};
    loop.share.draws.seed(loop_seed);
    run.contexts.push_back(&loop.context);
  }
  run.door.emplace(run, run.loops.front());
  std::string why;
  if (!run.door->open(settings, why)) {
    std::fprintf(stderr, "rtupoll: cannot listen on %s: %s\n",
                 tools::host_port_text(settings.host, settings.port).c_str(), why.c_str());
    return usage_error;
  }
  // A scrape may come as soon as the HTTP server listens: it finds the figures of no device yet.
  poll_stats nothing_yet;
  nothing_yet.devices_wanted = settings.devices;
  keep_gathered(run, nothing_yet);
  std::unique_ptr<tools::http_server> metrics;
  if (settings.metrics_host) {
    auto metrics_now = [&run]() -> std::optional<std::string> {
      return metrics_text(*last_gathered(run), run.held.load());
    };
    metrics =
        tools::http_server::start(*settings.metrics_host, settings.metrics_port,
                                  tools::run_pages(
                                      "rtupoll", [&run] { return live_figures(run); }, metrics_now),
                                  why);
    if (!metrics) {
      std::fprintf(stderr, "rtupoll: --metrics: %s\n", why.c_str());
      return usage_error;
    }
  }

  // A worker's parent says where it listens, once for all.
  if (!settings.worker) {
    run.log.line("rtupoll listening on " + tools::host_port_text(settings.host, run.door->port()));
  }
  if (metrics) {
    run.log.line("metrics on http://" +
                 tools::host_port_text(*settings.metrics_host, metrics->port()) + "/metrics");
  }
  run.started = poll_clock::now();
  run.door->start();
  // A worker's figures go to its parent once a second, the connections of now with them.
  std::optional<tools::figures_ticker> to_parent;
  if (settings.worker) {
    to_parent.emplace(run_loop.control(), [&run] {
      if (const std::optional<poll_stats> now = figures_now(run)) {
        run.outputs.write_summary(tools::with_gauges(
            summary_json(*now),
            {{"connections_open", static_cast<std::uint64_t>(run.held.load())}}));
      }
    });
  }
  const tools::run_end end =
      run_loop.run(run.contexts,
                   {.stop = [&run] { run.request_stop(1); },
                    .end_at_once = [&run] { run.request_stop(2); },
                    // Two snapshots taken apart give the figures of the time between.
                    .snapshot = [&run] { write_snapshot(run); },
                    .sample =
                        [&run] {
                          if (const std::optional<poll_stats> now = figures_now(run)) {
                            keep_gathered(run, *now);
                            sample(run, *now);
                          } else {
                            ++run.samples;
                          }
                        }},
                   {.duration_s = settings.duration_s});

  poll_stats stats;
  for (const event_loop& loop : run.loops) stats.add(loop.stats);
  stats.devices_wanted = settings.devices;
  stats.duration_s = seconds_since(run.started);
  std::vector<threshold_result> judged = judge_thresholds(settings.thresholds, stats);
  sample(run, stats);  // the last part of a second
  outputs->finish(
      [&] {
        stats.log_lines_dropped = outputs->trace_dropped();
        stats.transcript_lines_dropped = outputs->transcript_dropped();
        stats.output_failed = outputs->failed();
        return settings.worker ? std::string() : summary_text(stats) + thresholds_text(judged);
      },
      [&] {
        stats.output_failed = outputs->failed();
        return summary_json_of(run, stats, judged);
      });
  stats.output_failed = outputs->failed();
  const int status = outputs->exit_status(judged_exit_status(stats, judged), end.at_once);
  if (settings.report) {
    why = tools::write_report(*settings.report, "rtupoll", summary_json_of(run, stats, judged),
                              run.series, &stats.round_trips);
    if (!why.empty()) {
      std::fprintf(stderr, "rtupoll: %s\n", why.c_str());
      return std::max(status, 1);
    }
  }
  return status;
}

}  // namespace rtusim::rtupoll
