#include "tools/rtufleet/fleet.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "session/device_session.h"
#include "tools/common/dashboard.h"
#include "tools/common/http_server.h"
#include "tools/common/ip_address.h"
#include "tools/common/log_output.h"
#include "tools/common/prometheus.h"
#include "tools/common/report.h"
#include "tools/common/run_loop.h"
#include "tools/common/run_outputs.h"
#include "tools/common/tls.h"
#include "tools/common/transcript.h"
#include "tools/common/workers.h"
#include "tools/rtufleet/device_core.h"
#include "tools/rtufleet/faults.h"
#include "tools/rtufleet/fleet_metrics.h"
#include "tools/rtufleet/fleet_series.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtufleet/profile/gateway.h"
#include "tools/rtufleet/profile/load_profile.h"
#include "tools/rtufleet/sources.h"

namespace rtusim::fleet {

namespace {

using clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
// A device's socket and timer name their loop's executor type: each then holds the executor
// itself rather than a type-erased one, about 170 bytes less a device (2.43 to 2.25 KiB resident
// at 19 000 devices), and a handler's work is tracked without the type-erased calls.
using loop_executor = boost::asio::io_context::executor_type;
using device_socket = boost::asio::basic_stream_socket<tcp, loop_executor>;
using device_timer =
    boost::asio::basic_waitable_timer<clock, boost::asio::wait_traits<clock>, loop_executor>;

// Where the devices' trace and transcript lines go: the run's outputs, each when asked for.
class fleet_records final : public device_records {
 public:
  fleet_records(tools::log_output* trace, tools::transcript* transcript)
      : trace_(trace), transcript_(transcript) {}
  void trace_lines(std::string_view lines) override { trace_->line(lines); }
  void transcribe(std::string_view device, std::string_view kind,
                  std::span<const std::uint8_t> bytes,
                  std::initializer_list<tools::transcript_field> fields) override {
    transcript_->record(device, kind, bytes, fields);
  }

 private:
  tools::log_output* trace_;
  tools::transcript* transcript_;
};

// The TLS of the devices that have the same settings: their context, made once.
struct fleet_tls {
  const profile::tls_settings* settings;
  std::shared_ptr<const tools::tls_context> context;
};

// A context for each distinct TLS setting of the fleet (--tls, or each of a profile's gateways);
// false, with the reason printed, when one cannot be made.
bool make_tls_contexts(const fleet_settings& settings, std::vector<fleet_tls>& made) {
  std::vector<const profile::tls_settings*> wanted;
  if (settings.tls) wanted.push_back(&*settings.tls);
  if (settings.profile) {
    if (const auto& tls = settings.profile->base.gateway.tls) wanted.push_back(&*tls);
    for (const profile::device_range& range : settings.profile->ranges) {
      if (const auto& tls = range.profile.gateway.tls) wanted.push_back(&*tls);
    }
  }
  for (const profile::tls_settings* tls : wanted) {
    std::string why;
    auto context = tools::make_tls_client_context({.ca = tls->ca,
                                                   .cert = tls->cert,
                                                   .key = tls->key,
                                                   .key_passphrase = settings.tls_key_passphrase},
                                                  why);
    if (!context) {
      std::fprintf(stderr, "rtufleet: --tls: %s\n", why.c_str());
      return false;
    }
    made.push_back({tls, std::move(context)});
  }
  return true;
}

// What every loop reads and none writes, but for the stop flag.
struct fleet_setup {
  const fleet_settings& settings;
  std::vector<tcp::endpoint> servers;  // the run's, in the order of settings.run_servers
  std::uint64_t seed = 0;
  tools::log_output* trace = nullptr;       // null without --trace
  tools::transcript* transcript = nullptr;  // null without --transcript
  std::vector<fleet_tls> tls;
  std::atomic<bool> stopping{false};
  clock::time_point started = clock::now();  // where the clock of a profile's models starts
  // A device without a profile: the login and heartbeat of rtusim, shared by all of them.
  const profile::gateway_settings plain_gateway{};
  const session::session_settings plain_session = profile::session_settings_of(
      plain_gateway, settings.heartbeat_s, {}, settings.framing, settings.mode);
  fleet_records records{trace, transcript};
  const device_setup core{settings,
                          seed,
                          started,
                          stopping,
                          records,
                          trace != nullptr,
                          transcript != nullptr,
                          plain_gateway,
                          plain_session};
};

struct event_loop;

// One device's connection: its socket and its one timer, driving the device's core with what the
// socket did and the time. All of it runs on its own loop's thread, so nothing here is locked. The
// receive buffer is the loop's: a device holds only what a request or an answer still waits for,
// and at its output's bound the rest of one read. With TLS the connected socket goes into a TLS
// link, and the core hears of the connect once the handshake has passed, so nothing goes out
// before; the link is read and written by its own operations (a record is not a readiness).
class device {
 public:
  device(event_loop& loop, fleet_setup& setup, long number, std::size_t link = 0,
         const device* registers_of = nullptr);

  void start(clock::duration delay) { act(core_.start(clock::now(), delay)); }
  void stop() { act(core_.stop(clock::now())); }
  void apply_event(const fault_event& event) { act(core_.apply_event(clock::now(), event)); }

  // Server mode: opens the device's listener at address; false with the reason in why.
  bool listen(const tcp::endpoint& address, std::string& why);

  long number() const { return core_.number(); }
  bool logged_in_once() const { return core_.logged_in_once(); }
  bool refused() const { return core_.refused(); }
  const std::string& unended_trace() const { return core_.unended_trace(); }

 private:
  // Does what the core said to the socket, then writes what is due, reads while the core wants
  // to, and sets the timer for the core's next wake.
  void act(link_order order);
  void connect();
  void read();
  link_order take(const boost::system::error_code& error, std::span<const std::uint8_t> bytes);
  void write();
  void arm_timer();
  // The same over the TLS link.
  void handshake(const std::string& local_address);
  void read_tls();
  void write_tls();
  // Server mode: the next master becomes the link, one that waits or the next to connect; true
  // when one did, and the core has been told.
  bool take_next_master();
  void accept();
  void master_connected();
  // Between two requests, the link passes to the next master that has sent something, and the
  // one that had it waits at the back: the masters of one device are answered a request at a
  // time each, in turn, as a gateway in front of one serial line does. True when it passed.
  bool pass_turn();

  // A master that waits for its turn: what it sends stays in its socket until then. Shared with
  // the wait for its data, which may still run once the master has gone.
  struct waiting_master {
    explicit waiting_master(device_socket s) : socket(std::move(s)) {}
    device_socket socket;
    bool ready = false;  // it has sent something
  };
  void wait_for_data(const std::shared_ptr<waiting_master>& master);

  // A device in server mode: its listener, and the masters whose turn has not come.
  struct listening {
    explicit listening(boost::asio::io_context& context) : acceptor(context), retry(context) {}
    tcp::acceptor acceptor;
    boost::asio::steady_timer retry;  // an accept that failed (no descriptor left) tries again
    std::deque<std::shared_ptr<waiting_master>> waiting;
    bool accepting = false;
  };

  event_loop& loop_;
  fleet_setup& setup_;
  device_core core_;
  device_socket socket_;
  const fleet_tls* tls_ = nullptr;  // null: a plain link
  // The link of the connection, while there is one; its handlers return once it is another.
  std::shared_ptr<tools::tls_link> link_;
  // A read of the link outstanding; what one gave while the core did not want it (silent, or the
  // output at its bound), for the next read.
  bool link_reading_ = false;
  bool link_read_once_ = false;
  std::optional<std::pair<boost::system::error_code, std::vector<std::uint8_t>>> link_unread_;
  bool link_writing_ = false;
  std::vector<std::uint8_t> link_out_;  // what the link is writing
  device_timer timer_;
  std::unique_ptr<listening> listening_;  // null in client mode
  std::array<std::uint8_t, 64> in_;       // eight requests; more are read into the loop's buffer
  clock::time_point timer_at_ = clock::time_point::max();
  std::uint32_t generation_ = 0;  // a handler of an earlier link finds another number here
  std::uint32_t timer_generation_ = 0;
  bool reading_ = false;
  bool writing_ = false;
};

struct event_loop {
  boost::asio::io_context context{1};
  std::vector<loop_counters> counters;  // one set for each of the run's servers
  std::deque<device> devices;
  std::array<std::uint8_t, 65536> buffer;
  session::session_output output;  // what the session of the device at work asks for
};

// Reads of one device before the loop turns to the others.
constexpr int reads_per_turn = 4;

// Masters that may wait for a device in server mode while another one has its link; one more
// is closed at once.
constexpr std::size_t waiting_masters = 4;

device::device(event_loop& loop, fleet_setup& setup, long number, std::size_t link,
               const device* registers_of)
    : loop_(loop),
      setup_(setup),
      core_(setup.core, loop.counters, loop.output, number, link,
            registers_of != nullptr ? &registers_of->core_ : nullptr),
      socket_(loop.context.get_executor()),
      timer_(loop.context.get_executor()) {
  if (setup.tls.empty()) return;
  const profile::tls_settings* tls = tls_of(setup.settings, number);
  for (const fleet_tls& t : setup.tls) {
    if (t.settings == tls) tls_ = &t;
  }
}

void device::act(link_order order) {
  boost::system::error_code ignored;
  switch (order) {
    case link_order::none:
    case link_order::resume:
      break;
    case link_order::connect:
      connect();
      return;
    case link_order::reset:
      if (link_) {
        link_->reset();
        link_.reset();
      }
      // A close with a zero linger time sends a reset instead of the orderly end.
      socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      [[fallthrough]];
    case link_order::close:
    case link_order::listen:
      ++generation_;
      if (link_) {
        link_->close();
        link_.reset();
      }
      socket_.close(ignored);
      reading_ = writing_ = false;
      if (listening_ && take_next_master()) return;
      break;
    case link_order::silence:
      ++generation_;
      // A TLS link is not cancelled: a write cut short would break it. Its outstanding read
      // keeps what it gives for after the silence, and its write ends unheard.
      if (!link_) socket_.cancel(ignored);
      reading_ = writing_ = false;
      break;
  }
  if (!writing_ && !core_.pending_output().empty()) write();
  if (!reading_ && core_.wants_read()) read();
  arm_timer();
}

void device::connect() {
  ++generation_;
  boost::system::error_code error;
  const tcp::endpoint& server = setup_.servers[core_.server_place()];
  socket_.open(server.protocol(), error);
  const auto& sources = setup_.settings.sources;
  if (!error && !sources.empty()) {
    const boost::asio::ip::address& source =
        sources[static_cast<std::size_t>(core_.number() - 1) % sources.size()];
    platform::choose_port_at_connect(static_cast<platform::socket_handle>(socket_.native_handle()));
    socket_.bind(tcp::endpoint(source, 0), error);
  }
  if (error) {
    act(core_.open_failed(clock::now()));
    return;
  }
  socket_.async_connect(server, [this, g = generation_](const boost::system::error_code& e) {
    if (g != generation_) return;
    if (e) {
      act(core_.connect_failed(clock::now(), e == boost::asio::error::connection_refused));
      return;
    }
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    std::string address;
    if (setup_.core.transcribing) {
      const tcp::endpoint local = socket_.local_endpoint(ignored);
      address = tools::host_port_text(local.address().to_string(), local.port());
    }
    if (tls_ != nullptr) {
      handshake(address);
      return;
    }
    act(core_.connected(clock::now(), address));
  });
  arm_timer();  // the connect's time limit, which the handshake is within too
}

void device::handshake(const std::string& local_address) {
  // The server's certificate must carry the name given, or else the host of the server dialled.
  const std::string& name = tls_->settings->server_name.empty()
                                ? setup_.settings.run_servers[core_.server_place()].host
                                : tls_->settings->server_name;
  link_ = tools::make_tls_client_link(tls_->context, std::move(socket_), name);
  link_reading_ = link_writing_ = link_read_once_ = false;
  link_unread_.reset();
  link_->handshake([this, l = link_.get(), local_address](const std::string& failure) {
    if (l != link_.get()) return;
    act(failure.empty() ? core_.connected(clock::now(), local_address)
                        : core_.handshake_failed(clock::now(), failure));
  });
}

// One read at a time, into the device's buffer; the link holds the rest of a record.
void device::read_tls() {
  reading_ = true;
  if (link_reading_) return;  // one from before a silence: what it gives comes here
  if (link_unread_) {
    boost::asio::post(loop_.context, [this, l = link_.get()] {
      if (l != link_.get() || !link_unread_) return;
      reading_ = false;
      const auto [error, bytes] = *std::exchange(link_unread_, std::nullopt);
      act(take(error, bytes));
    });
    return;
  }
  link_reading_ = true;
  link_->read_some(
      in_, [this, l = link_.get()](const boost::system::error_code& e, std::size_t count) {
        if (l != link_.get()) return;
        link_reading_ = false;
        // Under TLS 1.3 the server checks the device's certificate after the device has finished
        // its handshake: its refusal is the alert that ends the first read.
        if (!link_read_once_ && tools::tls_link_broken(e)) {
          reading_ = false;
          act(core_.handshake_failed(clock::now(), tools::tls_error_text(e)));
          return;
        }
        link_read_once_ = true;
        const auto bytes = std::span(in_).first(count);
        reading_ = false;
        if (!core_.wants_read()) {
          link_unread_.emplace(e, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
          return;
        }
        act(take(e, bytes));
      });
}

// One write at a time, of a copy: the core's output may move while it goes.
void device::write_tls() {
  writing_ = true;
  if (link_writing_) return;
  const auto pending = core_.pending_output();
  link_out_.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                          pending.size(), std::size_t{16384})));
  link_writing_ = true;
  link_->write(link_out_, [this, l = link_.get(), g = generation_](
                              const boost::system::error_code& e, std::size_t count) {
    if (l != link_.get()) return;
    link_writing_ = writing_ = false;
    // Silent meanwhile, the core let go of what this wrote: what it holds now is new.
    if (g != generation_) {
      act(link_order::none);
      return;
    }
    act(e ? core_.write_failed(clock::now()) : (core_.wrote(count), link_order::none));
  });
}

bool device::listen(const tcp::endpoint& address, std::string& why) {
  listening_ = std::make_unique<listening>(loop_.context);
  boost::system::error_code error;
  tcp::acceptor& acceptor = listening_->acceptor;
  acceptor.open(address.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) why = error.message();
  return !error;
}

bool device::take_next_master() {
  if (setup_.stopping) {
    boost::system::error_code ignored;
    listening_->acceptor.close(ignored);
    listening_->retry.cancel();
    for (const auto& master : listening_->waiting) master->socket.close(ignored);
    listening_->waiting.clear();
    return false;
  }
  accept();
  if (listening_->waiting.empty()) return false;
  const std::shared_ptr<waiting_master> next = listening_->waiting.front();
  listening_->waiting.pop_front();
  boost::system::error_code ignored;
  next->socket.cancel(ignored);  // its wait for data
  socket_ = std::move(next->socket);
  master_connected();
  return true;
}

void device::wait_for_data(const std::shared_ptr<waiting_master>& master) {
  master->socket.async_wait(device_socket::wait_read,
                            [this, master](const boost::system::error_code& e) {
                              if (e) return;
                              master->ready = true;
                              pass_turn();
                            });
}

bool device::pass_turn() {
  if (!listening_ || !socket_.is_open() || !core_.between_requests()) return false;
  auto& waiting = listening_->waiting;
  const auto ready = std::find_if(waiting.begin(), waiting.end(),
                                  [](const auto& master) { return master->ready; });
  if (ready == waiting.end()) return false;
  const std::shared_ptr<waiting_master> next = *ready;
  waiting.erase(ready);
  ++generation_;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  reading_ = writing_ = false;
  const auto parked = std::make_shared<waiting_master>(std::move(socket_));
  socket_ = std::move(next->socket);
  waiting.push_back(parked);
  wait_for_data(parked);
  act(link_order::none);
  return true;
}

void device::accept() {
  if (listening_->accepting || !listening_->acceptor.is_open()) return;
  listening_->accepting = true;
  listening_->acceptor.async_accept(
      loop_.context.get_executor(), [this](const boost::system::error_code& e, device_socket s) {
        listening_->accepting = false;
        if (e == boost::asio::error::operation_aborted || setup_.stopping) return;
        if (e) {
          listening_->retry.expires_after(std::chrono::milliseconds(100));
          listening_->retry.async_wait([this](const boost::system::error_code& waited) {
            if (!waited) accept();
          });
          return;
        }
        accept();
        // One past the cap: s closes here, and the master sees its connection end at once.
        if (socket_.is_open() && listening_->waiting.size() >= waiting_masters) return;
        core_.master_accepted();
        if (!socket_.is_open()) {
          socket_ = std::move(s);
          master_connected();
        } else {
          wait_for_data(
              listening_->waiting.emplace_back(std::make_shared<waiting_master>(std::move(s))));
        }
      });
}

void device::master_connected() {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  std::string address;
  if (setup_.core.transcribing) {
    const tcp::endpoint peer = socket_.remote_endpoint(ignored);
    address = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  act(core_.connected(clock::now(), address));
}

// Reads into the device's own small buffer: an Asio read keeps the socket's registration as it
// is, where a wait for readability changes it with a system call every time. What does not fit
// is read from the loop's buffer at once, while the output stays within its bound. Requests the
// core held for want of room go first, on the loop's next turn, so that the other devices of the
// loop have theirs in between.
void device::read() {
  if (link_ && !core_.holds_input()) {
    read_tls();
    return;
  }
  reading_ = true;
  if (core_.holds_input()) {
    boost::asio::post(loop_.context, [this, g = generation_] {
      if (g != generation_) return;
      reading_ = false;
      act(core_.take_held(clock::now()));
    });
    return;
  }
  socket_.async_read_some(
      boost::asio::buffer(in_),
      [this, g = generation_](const boost::system::error_code& e, std::size_t count) {
        if (g != generation_) return;
        reading_ = false;
        if (e == boost::asio::error::operation_aborted) return;
        link_order order = take(e, std::span(in_).first(count));
        // A read that did not fill its buffer took all there was: one more would only say so.
        bool more = count == in_.size();
        for (int turn = 0; more && turn < reads_per_turn && order == link_order::none &&
                           core_.wants_read() && !core_.holds_input();
             ++turn) {
          boost::system::error_code error;
          const std::size_t taken = socket_.read_some(boost::asio::buffer(loop_.buffer), error);
          if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
            break;
          order = take(error, std::span(loop_.buffer).first(taken));
          more = taken == loop_.buffer.size();
        }
        act(order);
        if (order == link_order::none) pass_turn();
      });
}

link_order device::take(const boost::system::error_code& error,
                        std::span<const std::uint8_t> bytes) {
  const auto now = clock::now();
  // A TLS server that closes without its close_notify has closed all the same.
  if (error == boost::asio::error::eof || tools::tls_peer_closed(error))
    return core_.read_closed(now);
  // A TLS record that does not decrypt is a broken link, as the system's protocol error says.
  if (tools::tls_link_broken(error)) return core_.read_failed(now, EPROTO);
  if (error) return core_.read_failed(now, error.value());
  return core_.received(now, bytes);
}

// Writes what the socket takes now; the rest waits for it to become writable.
void device::write() {
  if (link_) {
    write_tls();
    return;
  }
  while (!core_.pending_output().empty()) {
    const auto pending = core_.pending_output();
    boost::system::error_code error;
    const std::size_t count =
        socket_.write_some(boost::asio::buffer(pending.data(), pending.size()), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      writing_ = true;
      socket_.async_wait(device_socket::wait_write,
                         [this, g = generation_](const boost::system::error_code& e) {
                           if (g != generation_) return;
                           writing_ = false;
                           if (!e) act(link_order::none);
                         });
      return;
    }
    if (error) {
      act(core_.write_failed(clock::now()));
      return;
    }
    core_.wrote(count);
  }
}

// The one timer serves whatever the core waits for: the ramp, the connect's limit, the backoff,
// the session's heartbeat and restart, the pieces still to send, the end of a silence. A wake
// that moved later leaves the timer as it is: it fires early, finds nothing due and is set again,
// which costs less than setting it on every receive.
void device::arm_timer() {
  const auto at = core_.next_wake();
  if (at == clock::time_point::max()) {
    // Nothing to wait for: a loop whose devices all ended has no work left, and stops.
    if (timer_at_ != at) timer_.cancel();
    timer_at_ = at;
    return;
  }
  if (at >= timer_at_) return;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this, g = ++timer_generation_](const boost::system::error_code& e) {
    if (e || g != timer_generation_) return;
    timer_at_ = clock::time_point::max();
    act(core_.time_passed(clock::now()));
  });
}

// Raises the open-file limit as far as the system allows. False, with the reason printed, when it
// stays too low for the devices: each holds one socket, one in server mode its listener too, the
// loops and the standard streams a few more, and the HTTP server of --metrics its own share.
// Masters waiting for their turn take what is left.
bool raise_descriptor_limit(long devices, long listeners, int loops, bool metrics) {
  const long limit = platform::raise_open_file_limit();
  const long spare = 32 + 4L * loops + (metrics ? tools::http_descriptors : 0);
  const long needed = devices + listeners + spare;
  if (limit < 0 || limit >= needed) return true;
  const long fit = std::max(0L, limit - spare);
  std::fprintf(stderr,
               "rtufleet: %ld devices need about %ld open files, but this process may open %ld "
               "(its hard limit), so %ld devices fit. Raise the hard limit (ulimit -Hn, "
               "LimitNOFILE= or /etc/security/limits.conf), or split the fleet over processes "
               "with --first and --devices.\n",
               devices, needed, limit, fit);
  return false;
}

// Whether some device may make faults on purpose: the summary then counts them.
bool faults_asked(const fleet_settings& settings) {
  if (settings.faults.any() || !settings.fault_events.empty()) return true;
  if (!settings.profile) return false;
  const auto& ranges = settings.profile->ranges;
  return settings.profile->base.faults.any() ||
         std::any_of(ranges.begin(), ranges.end(),
                     [](const profile::device_range& r) { return r.profile.faults.any(); });
}

// A device in server mode listens before anything starts, so that a port that cannot be had
// refuses the run at once; the reason, or "".
std::string listen_of(device& d, const fleet_settings& settings, tcp::resolver& resolver) {
  const device_link link = device_link_of(settings, d.number());
  if (link.mode != profile::work_mode::server) return "";
  const std::string port = std::to_string(link.listen_port);
  boost::system::error_code error;
  const auto found = resolver.resolve(tools::bare_host(link.listen_host), port, error);
  if (error || found.empty()) return "cannot resolve " + link.listen_host;
  std::string why;
  if (!d.listen(found.begin()->endpoint(), why)) {
    return "cannot listen on " +
           tools::host_port_text(link.listen_host, static_cast<int>(link.listen_port)) + ": " + why;
  }
  return "";
}

// The loops' counters added up; with several servers, each one's too.
fleet_figures add_up(const std::deque<event_loop>& loops,
                     const std::vector<server_address>& servers) {
  fleet_figures figures;
  for (std::size_t k = 0; k < servers.size(); ++k) {
    fleet_figures own;
    for (const event_loop& loop : loops) loop.counters[k].add_to(own);
    figures.add(own);
    figures.connecting += own.connecting;
    figures.online += own.online;
    figures.waiting += own.waiting;
    if (servers.size() > 1) figures.servers.push_back({server_name(servers[k]), own});
  }
  return figures;
}

// The server's address: of the family of the --source addresses when there are any, else an
// IPv4 one where the name has both (as it had before IPv6), else its IPv6 one.
std::optional<tcp::endpoint> server_endpoint(tcp::resolver& resolver,
                                             const fleet_settings& settings,
                                             const server_address& server) {
  boost::system::error_code error;
  const auto found =
      resolver.resolve(tools::bare_host(server.host), std::to_string(server.port), error);
  if (error) return std::nullopt;
  const bool sourced = !settings.sources.empty();
  const bool v4 = !sourced || settings.sources.front().is_v4();
  std::optional<tcp::endpoint> other_family;
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4() == v4) return entry.endpoint();
    if (!other_family && !sourced) other_family = entry.endpoint();
  }
  return other_family;
}

}  // namespace

int run_fleet(const fleet_settings& settings) {
  platform::ignore_broken_pipes();
  const auto cores = static_cast<long>(std::max(1U, std::thread::hardware_concurrency()));
  // One loop even for a shard left without devices: it ends at once, and the summary is written.
  const int loop_count = static_cast<int>(std::clamp(
      settings.devices, 1L, settings.threads > 0 ? static_cast<long>(settings.threads) : cores));
  long listeners = 0;
  long links = 0;
  for (long number = settings.first; number < settings.first + settings.devices; ++number) {
    if (mode_of(settings, number) == profile::work_mode::server) ++listeners;
    links += static_cast<long>(links_of(settings, number));
  }
  if (!raise_descriptor_limit(links, listeners, loop_count, settings.metrics_host.has_value())) {
    return usage_error;
  }
  // Past about half the ports of an address, each connect takes half a millisecond.
  const long per_address = devices_per_address(platform::local_port_range());
  const auto addresses = static_cast<long>(std::max<std::size_t>(settings.sources.size(), 1));
  if (settings.devices > per_address * addresses) {
    std::fprintf(stderr,
                 "rtufleet: warning: %ld devices on %ld local address(es): connects slow down past "
                 "about %ld an address; spread them with --source\n",
                 settings.devices, addresses, per_address);
  }

  tools::run_loop run;
  tcp::resolver resolver(run.control());
  std::vector<tcp::endpoint> servers;
  for (const server_address& address : settings.run_servers) {
    const std::optional<tcp::endpoint> server = server_endpoint(resolver, settings, address);
    if (!server) {
      std::fprintf(stderr, "rtufleet: cannot resolve %s%s\n", address.host.c_str(),
                   settings.sources.empty()           ? ""
                   : settings.sources.front().is_v4() ? " to an IPv4 address, as --source's are"
                                                      : " to an IPv6 address, as --source's are");
      return usage_error;
    }
    servers.push_back(*server);
  }

  // The trace waits in at most 8 MiB for a slow reader; beyond that, lines are dropped and
  // counted. As the trace, the transcript waits in at most 8 MiB for a slow disk.
  const std::unique_ptr<tools::run_outputs> outputs =
      tools::run_outputs::open({.program = "rtufleet",
                                .trace = settings.trace,
                                .trace_limit = std::size_t{8} << 20,
                                .transcript = settings.transcript,
                                .transcript_limit = std::size_t{8} << 20,
                                .summary_json = settings.summary_json});
  if (!outputs) return usage_error;
  std::vector<fleet_tls> tls;
  if (!make_tls_contexts(settings, tls)) return usage_error;
  fleet_setup setup{settings,
                    std::move(servers),
                    settings.seed.value_or(static_cast<std::uint64_t>(std::time(nullptr))),
                    outputs->trace(),
                    outputs->transcript_file(),
                    std::move(tls)};

  std::deque<event_loop> loops(static_cast<std::size_t>(loop_count));
  std::vector<boost::asio::io_context*> contexts;
  for (event_loop& loop : loops) {
    contexts.push_back(&loop.context);
    loop.counters = std::vector<loop_counters>(settings.run_servers.size());
  }
  long started = 0;  // links so far: the ramp spreads the connects, however many a device has
  for (long k = 0; k < settings.devices; ++k) {
    event_loop& loop = loops[static_cast<std::size_t>(k % loop_count)];
    const long number = settings.first + k;
    // The links of one device are side by side on one loop, which is what lets them share its
    // registers without a lock.
    const device* first_link = nullptr;
    for (std::size_t link = 0; link < links_of(settings, number); ++link) {
      device& d = loop.devices.emplace_back(loop, setup, number, link, first_link);
      if (first_link == nullptr) first_link = &d;
      if (listeners > 0) {
        if (const std::string why = listen_of(d, settings, resolver); !why.empty()) {
          std::fprintf(stderr, "rtufleet: %s\n", why.c_str());
          return usage_error;
        }
      }
      // The ramp spreads the first connects evenly over time.
      const auto delay =
          settings.connect_rate > 0
              ? std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(started++) / settings.connect_rate))
              : clock::duration::zero();
      // Started on its own loop's thread, so that the loops make their connects side by side.
      boost::asio::post(loop.context, [&d, delay] { d.start(delay); });
    }
  }

  if (listeners > 0) {
    std::fprintf(stderr, "rtufleet: %ld device(s) listening for masters\n", listeners);
  }

  // The figures a scrape gives are the loops' counters, read without a lock as the status line
  // reads them.
  const auto figures_now = [&] {
    fleet_figures figures = add_up(loops, settings.run_servers);
    figures.devices = static_cast<std::uint64_t>(settings.devices);
    figures.links = static_cast<std::uint64_t>(links);
    figures.trace_dropped = static_cast<std::uint64_t>(outputs->trace_dropped());
    figures.transcript_dropped = static_cast<std::uint64_t>(outputs->transcript_dropped());
    return figures;
  };
  // The figures once a second, read as the status line reads them.
  tools::time_series series(fleet_series_columns(), false);
  const std::int64_t started_s = tools::unix_second_now();
  std::int64_t samples = 0;
  const auto sample = [&] {
    series.sample(started_s + samples++, fleet_series_totals(figures_now()));
  };
  // What the live page reads now: the summary so far with the settings, and the recent seconds.
  const auto live_figures = [&]() -> std::optional<std::string> {
    fleet_figures figures = figures_now();
    figures.faults_asked = faults_asked(settings);
    nlohmann::ordered_json summary = nlohmann::ordered_json::parse(summary_json(figures));
    summary["settings"] = settings.shown_settings;
    return tools::live_json(
        {.program = "rtufleet", .summary = std::move(summary), .series = &series});
  };
  std::string why;
  std::unique_ptr<tools::http_server> metrics;
  if (settings.metrics_host) {
    metrics = tools::http_server::start(
        *settings.metrics_host, settings.metrics_port,
        tools::run_pages("rtufleet", live_figures,
                         [&figures_now] { return std::optional(metrics_text(figures_now())); }),
        why);
    if (!metrics) {
      std::fprintf(stderr, "rtufleet: --metrics: %s\n", why.c_str());
      return usage_error;
    }
    std::fprintf(stderr, "rtufleet: metrics on http://%s/metrics\n",
                 tools::host_port_text(*settings.metrics_host, metrics->port()).c_str());
  }

  // Each fleet event at its time, on every loop: the devices there draw whether they are hit.
  std::deque<boost::asio::steady_timer> event_timers;
  for (const fault_event& event : settings.fault_events) {
    boost::asio::steady_timer& timer = event_timers.emplace_back(run.control());
    timer.expires_after(event.at);
    timer.async_wait([&loops, &event](const boost::system::error_code& e) {
      if (e) return;
      for (event_loop& loop : loops) {
        boost::asio::post(loop.context, [&loop, &event] {
          for (device& d : loop.devices) d.apply_event(event);
        });
      }
    });
  }

  // A worker's figures go to its parent once a second, the gauges of now with them.
  std::optional<tools::figures_ticker> to_parent;
  if (settings.worker) {
    to_parent.emplace(run.control(), [&] {
      const fleet_figures now = figures_now();
      outputs->write_summary(tools::with_gauges(
          summary_json(now),
          {{"connecting", now.connecting}, {"online", now.online}, {"waiting", now.waiting}}));
    });
  }

  fleet_figures last_shown;
  const tools::run_end end =
      run.run(contexts,
              {.stop =
                   [&] {
                     setup.stopping = true;
                     for (event_loop& loop : loops) {
                       boost::asio::post(loop.context, [&loop] {
                         for (device& d : loop.devices) d.stop();
                       });
                     }
                   },
               // Without waiting for the links to close.
               .end_at_once =
                   [&] {
                     setup.stopping = true;
                     for (event_loop& loop : loops) loop.context.stop();
                   },
               // A worker's parent shows the one status line.
               .status = settings.worker ? std::function<std::string(double)>{}
                                         : [&](double seconds) {
                                             const fleet_figures now =
                                                 add_up(loops, settings.run_servers);
                                             const std::string line =
                                                 status_line(now, last_shown, seconds);
                                             last_shown = now;
                                             return line;
                                           },
               .sample = sample},
              {.duration_s = settings.duration_s, .status_asked = settings.status});

  sample();  // the last part of a second
  const auto summary_json_of = [&](const fleet_figures& f) {
    return tools::summary_with(summary_json(f), settings.shown_settings, series);
  };
  fleet_figures figures = figures_now();
  figures.faults_asked = faults_asked(settings);
  std::string unended;
  for (const event_loop& loop : loops) {
    // A device with a link to each server logged in once each of them did, and was refused when
    // one of them was.
    for (auto link = loop.devices.begin(); link != loop.devices.end();) {
      const auto past =
          std::find_if(link, loop.devices.end(),
                       [n = link->number()](const device& d) { return d.number() != n; });
      if (!std::all_of(link, past, [](const device& d) { return d.logged_in_once(); })) {
        ++figures.never_logged_in;
      } else if (std::any_of(link, past, [](const device& d) { return d.refused(); })) {
        ++figures.refused_devices;
      }
      link = past;
    }
    for (const device& d : loop.devices) {
      if (!d.unended_trace().empty()) {
        unended += unended.empty() ? "" : "\n";
        unended += d.unended_trace();
      }
    }
  }
  // The lines that never got their end go out last, as rtusim's last message does, with a line
  // end before the summary that follows them.
  if (outputs->trace() != nullptr && !unended.empty()) outputs->trace()->line(unended);
  outputs->finish(
      [&] {
        figures.trace_dropped = static_cast<std::uint64_t>(outputs->trace_dropped());
        figures.transcript_dropped = static_cast<std::uint64_t>(outputs->transcript_dropped());
        return settings.worker ? std::string() : summary_text(figures);
      },
      [&] { return summary_json_of(figures); });
  const int status = outputs->exit_status(exit_status(figures), end.at_once);
  if (settings.report) {
    why = tools::write_report(*settings.report, "rtufleet", summary_json_of(figures), series,
                              nullptr);
    if (!why.empty()) {
      std::fprintf(stderr, "rtufleet: %s\n", why.c_str());
      return std::max(status, 1);
    }
  }
  return status;
}

}  // namespace rtusim::fleet
