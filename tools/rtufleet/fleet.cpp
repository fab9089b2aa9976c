#include "tools/rtufleet/fleet.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "session/device_session.h"
#include "session/trace.h"
#include "tools/common/log_output.h"
#include "tools/common/metrics_server.h"
#include "tools/common/run_loop.h"
#include "tools/common/run_outputs.h"
#include "tools/common/standard_output.h"
#include "tools/common/transcript.h"
#include "tools/rtufleet/backoff.h"
#include "tools/rtufleet/device_ids.h"
#include "tools/rtufleet/faults.h"
#include "tools/rtufleet/fleet_metrics.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtufleet/profile/answers.h"
#include "tools/rtufleet/profile/gateway.h"
#include "tools/rtufleet/profile/load_profile.h"
#include "tools/rtufleet/timed_output.h"

namespace rtusim::fleet {

namespace {

using clock = std::chrono::steady_clock;
using asio::ip::tcp;

// What every loop reads and none writes, but for the stop flag.
struct fleet_setup {
  const fleet_settings& settings;
  tcp::endpoint server;
  std::uint64_t seed = 0;
  tools::log_output* trace = nullptr;       // null without --trace
  tools::transcript* transcript = nullptr;  // null without --transcript
  std::atomic<bool> stopping{false};
  clock::time_point started = clock::now();  // where the clock of a profile's models starts
  // A device without a profile: the login and heartbeat of rtusim, shared by all of them.
  const profile::gateway_settings plain_gateway{};
  const session::session_settings plain_session =
      profile::session_settings_of(plain_gateway, settings.heartbeat_s, {});
};

struct event_loop;

// One device: its link, its timer, and its session while it is logged in. All of it runs on its
// own loop's thread, so nothing here is locked. The receive buffer is the loop's: a device holds
// only what a request or an answer still waits for.
class device final : public session::console_sink {
 public:
  device(event_loop& loop, fleet_setup& setup, long number);

  // The first connect, after the ramp's delay.
  void start(clock::duration delay);
  // The end of the run: the link closes, and the device stays ended.
  void stop();
  // A fleet event: the device, when online and drawn among the event's share, closes, resets or
  // goes silent.
  void apply_event(const fault_event& event);

  bool logged_in_once() const { return logged_in_once_; }
  // The end of a trace line that never got its line end (rtusim's last message has none).
  const std::string& unended_trace() const { return trace_line_; }

  void print(std::string_view text) override;

 private:
  enum class state { idle, waiting, connecting, online, ended };

  void set_state(state next);
  void connect();
  void connected(const asio::error_code& error);
  void wait_readable();
  // Hands what a read gave to the session; false when the link ended.
  bool take(const asio::error_code& error, std::span<const std::uint8_t> bytes);
  // Does what the session asked, in order; false when the link ended.
  bool perform(session::session_output& out);
  void arm_online_timer();
  void online_time();
  // Bytes at once, behind whatever is still queued; false once a write failed.
  bool send(std::span<const std::uint8_t> bytes);
  // An answer: its faults first, then the serial line's timing.
  bool send_answer(std::span<const std::uint8_t> answer);
  bool send_due();
  bool write_out();
  void wait_writable();
  void end_link(end_cause cause);
  void count_frame(session::frame_event event, std::span<const std::uint8_t> bytes);
  void transcribe(std::string_view kind, std::span<const std::uint8_t> bytes = {},
                  std::initializer_list<tools::transcript_field> fields = {});
  // Sends bytes shaped into pieces with pauses, behind whatever is still queued; false once a
  // write failed, as send.
  bool send_pieces(std::vector<timed_piece> pieces);
  bool send_login(const std::string& code, const std::string& login);
  bool send_with_faults(std::span<const std::uint8_t> bytes);
  // The pieces of an answer with the faults its plan draws, counted.
  std::vector<timed_piece> answer_with_faults(std::span<const std::uint8_t> answer);
  // Counts the faults, and with a transcript records each with the bytes that carry it (none for
  // a login's, which hold the code).
  void count_faults(fault_set kinds, const std::vector<timed_piece>& wire = {});
  // Ends the link on purpose, or stalls it, as the fate of an answer or an event says.
  void end_on_purpose(answer_fate fate, microseconds silent_for);
  void go_silent(microseconds how_long);
  void wake();

  event_loop& loop_;
  fleet_setup& setup_;
  const long number_;
  const std::string id_;
  // What the device does wrong on purpose, shared with the devices of its profile; null: nothing.
  const fault_settings* faults_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // The gateway the device logs in through, and what its session sends besides the answers: its
  // profile's, or the fleet's plain ones.
  const profile::gateway_settings* gateway_;
  const session::session_settings* session_settings_;
  std::optional<session::device_session> session_;
  std::optional<session::random_pairs> pairs_;  // without a profile: the answers of the link
  // With --profile: the device's registers, which outlive its links, and what its session sends.
  struct profiled {
    profiled(profile::device_state device, session::session_settings settings,
             clock::time_point origin)
        : state(std::move(device)), session(std::move(settings)), answers(state, origin) {}
    profile::device_state state;
    const session::session_settings session;
    profile::register_map_source answers;
  };
  std::unique_ptr<profiled> profiled_;
  std::array<std::uint8_t, 64> in_;  // eight requests; more are read into the loop's buffer
  std::vector<std::uint8_t> out_;    // bytes the socket has not taken yet
  timed_output later_;               // pieces not due yet, with their times
  std::size_t out_sent_ = 0;
  std::string trace_line_;  // with --trace: the line being printed, its id in front
  jitter_state jitter_;
  jitter_state fault_random_;         // apart from the others, so faults change no value or backoff
  std::vector<std::uint8_t> merged_;  // an answer held to go out with the next one
  long answers_on_link_ = 0;
  answer_fate pending_fate_ = answer_fate::sent;  // set while answering, acted on after
  std::uint32_t generation_ = 0;  // a handler of an earlier link finds another number here
  std::uint32_t connections_ = 0;
  int failures_ = 0;  // link ends since the last login
  state state_ = state::idle;
  bool reading_ = false;
  bool writing_ = false;
  bool write_failed_ = false;
  bool connect_timed_out_ = false;
  bool logged_in_once_ = false;
  bool silent_ = false;  // half-open: neither reading nor answering
};

struct event_loop {
  asio::io_context context{1};
  loop_counters counters;
  std::deque<device> devices;
  std::array<std::uint8_t, 65536> buffer;
  session::session_output output;  // what the session of the device at work asks for
  std::atomic<bool> finished{false};
};

// Past this many bytes waiting to go out, a device stops reading until they have gone: a server
// that does not read its answers gets no more of them.
constexpr std::size_t output_limit = 256 * 1024;
// Reads of one device before the loop turns to the others.
constexpr int reads_per_turn = 4;

end_cause end_cause_of(session::end_cause cause) {
  switch (cause) {
    case session::end_cause::closed:
      return end_cause::closed;
    case session::end_cause::failed:
      return end_cause::failed;
    case session::end_cause::incomplete_request:
      return end_cause::incomplete_request;
    case session::end_cause::no_data:
      break;
  }
  return end_cause::no_data;
}

device::device(event_loop& loop, fleet_setup& setup, long number)
    : loop_(loop),
      setup_(setup),
      number_(number),
      id_(format_device_id(setup.settings.id_format, number)),
      faults_(setup.settings.faults.any() ? &setup.settings.faults : nullptr),
      socket_(loop.context),
      timer_(loop.context),
      gateway_(&setup.plain_gateway),
      session_settings_(&setup.plain_session),
      jitter_{setup.seed ^ static_cast<std::uint64_t>(number) << 1 ^ 0x6A09E667F3BCC909ULL},
      fault_random_{setup.seed ^ static_cast<std::uint64_t>(number) << 2 ^ 0xBB67AE8584CAA73BULL} {
  if (!setup.settings.profile) return;
  const profile::device_profile& p = profile::profile_of(*setup.settings.profile, number);
  faults_ = p.faults.any() ? &p.faults : nullptr;
  gateway_ = &p.gateway;
  profiled_ = std::make_unique<profiled>(
      profile::make_device_state(p, number, device_seed(setup.seed, number)),
      profile::session_settings_of(
          p.gateway, setup.settings.heartbeat_s,
          profile::registration_text(p.gateway, id_, setup.settings.code_of(number),
                                     setup.settings.parser, number)),
      setup.started);
  session_settings_ = &profiled_->session;
}

void device::set_state(state next) {
  const auto gauge = [this](state s) -> std::atomic<std::uint64_t>* {
    switch (s) {
      case state::waiting:
        return &loop_.counters.waiting;
      case state::connecting:
        return &loop_.counters.connecting;
      case state::online:
        return &loop_.counters.online;
      default:
        return nullptr;
    }
  };
  if (auto* before = gauge(state_)) drop(*before);
  if (auto* after = gauge(next)) bump(*after);
  state_ = next;
}

void device::start(clock::duration delay) {
  if (delay <= clock::duration::zero()) {
    connect();
    return;
  }
  set_state(state::waiting);
  timer_.expires_after(delay);
  timer_.async_wait([this, g = generation_](const asio::error_code& error) {
    if (!error && g == generation_) connect();
  });
}

void device::stop() {
  ++generation_;
  asio::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  session_.reset();
  later_.pieces.clear();
  set_state(state::ended);
}

void device::connect() {
  if (setup_.stopping) return stop();
  ++generation_;
  set_state(state::connecting);
  asio::error_code error;
  socket_.open(tcp::v4(), error);
  const auto& sources = setup_.settings.sources;
  if (!error && !sources.empty()) {
    const platform::ipv4_address source =
        sources[static_cast<std::size_t>(number_ - 1) % sources.size()];
    platform::choose_port_at_connect(static_cast<platform::socket_handle>(socket_.native_handle()));
    socket_.bind(tcp::endpoint(asio::ip::address_v4(ntohl(source)), 0), error);
  }
  if (error) {
    end_link(end_cause::connect_failed);
    return;
  }
  connect_timed_out_ = false;
  socket_.async_connect(setup_.server, [this, g = generation_](const asio::error_code& e) {
    if (g == generation_) connected(e);
  });
  timer_.expires_after(std::chrono::milliseconds(setup_.settings.connect_limit_ms));
  timer_.async_wait([this, g = generation_](const asio::error_code& e) {
    if (e || g != generation_ || state_ != state::connecting) return;
    connect_timed_out_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
  });
}

void device::connected(const asio::error_code& error) {
  const fleet_settings& s = setup_.settings;
  if (error) {
    print(session::connect_failed_text(s.host, std::to_string(s.port)));
    end_link(connect_timed_out_                         ? end_cause::connect_timeout
             : error == asio::error::connection_refused ? end_cause::refused
                                                        : end_cause::connect_failed);
    return;
  }
  timer_.cancel();
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  const std::string& code = s.code_of(number_);
  const profile::gateway_settings& g = *gateway_;
  const bool at_connect = g.registration_when != profile::registration_mode::every_answer;
  const std::string login =
      at_connect ? profile::registration_text(g, id_, code, s.parser, number_) : "";
  const std::string shown_login =
      profile::registration_text(g, id_, code.empty() ? "" : "<redacted>", s.parser, number_);
  // A profiled device keeps its registers from link to link; rtusim's draws afresh on each.
  session::answer_source& answers =
      profiled_ ? static_cast<session::answer_source&>(profiled_->answers)
                : pairs_.emplace(device_seed(setup_.seed, number_) + connections_);
  ++connections_;
  if (setup_.transcript != nullptr) {
    const tcp::endpoint local = socket_.local_endpoint(ignored);
    const std::string address = local.address().to_string() + ":" + std::to_string(local.port());
    transcribe("connect", {}, {{"local", address}});
  }
  if (!send_login(code, login)) {
    print(session::login_failed_text());
    end_link(end_cause::send_failed);
    return;
  }
  // A gateway that registers only in front of its answers sends nothing at the connect.
  if (!login.empty()) {
    print(session::login_sent_text(shown_login));
    // The code is a secret: the transcript has the login with the code left out, as the trace.
    transcribe("login", std::span(reinterpret_cast<const std::uint8_t*>(shown_login.data()),
                                  shown_login.size()));
  }
  bump(loop_.counters.logins);
  logged_in_once_ = true;
  failures_ = 0;
  set_state(state::online);
  session_.emplace(*session_settings_, answers, clock::now());
  arm_online_timer();
  wait_readable();
}

// Reads into the device's own small buffer: an Asio read keeps the socket's registration as it
// is, where a wait for readability changes it with a system call every time. What does not fit
// is read from the loop's buffer at once.
void device::wait_readable() {
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(in_), [this, g = generation_](const asio::error_code& e, std::size_t count) {
        if (g != generation_) return;
        reading_ = false;
        if (e == asio::error::operation_aborted || !take(e, std::span(in_).first(count))) return;
        if (count == in_.size()) {
          for (int turn = 0; turn < reads_per_turn; ++turn) {
            asio::error_code error;
            const std::size_t more = socket_.read_some(asio::buffer(loop_.buffer), error);
            if (error == asio::error::would_block || error == asio::error::try_again) break;
            if (!take(error, std::span(loop_.buffer).first(more))) return;
            // A read that did not fill the buffer took all there was: one more would only say so.
            if (more < loop_.buffer.size()) break;
          }
        }
        // With too much waiting to go out, reading starts again once it has gone.
        if (out_.size() - out_sent_ <= output_limit) wait_readable();
      });
}

bool device::take(const asio::error_code& error, std::span<const std::uint8_t> bytes) {
  session::session_output& out = loop_.output;
  if (error == asio::error::eof) {
    session_->link_closed(out);
  } else if (error) {
    session_->link_failed(error.value(), out);
  } else {
    bump(loop_.counters.bytes_in, bytes.size());
    session_->received(bytes, clock::now(), out);
  }
  if (!perform(out)) return false;
  if (pending_fate_ != answer_fate::sent) {
    end_on_purpose(pending_fate_, faults_->half_open_for);
    return false;
  }
  return true;
}

bool device::perform(session::session_output& out) {
  bool online = true;
  for (const session::step& step : out.steps) {
    if (const auto* trace = std::get_if<session::trace_step>(&step)) {
      if (setup_.trace != nullptr) session::print_trace(out, *trace, *this);
    } else if (const auto* frame = std::get_if<session::frame_step>(&step)) {
      count_frame(frame->event, out.bytes_of(frame->bytes));
    } else if (const auto* sending = std::get_if<session::send_step>(&step)) {
      const auto bytes = out.bytes_of(sending->bytes);
      const bool sent =
          sending->kind == session::send_kind::answer ? send_answer(bytes) : send(bytes);
      // A heartbeat that cannot be sent is not noticed here: the next read shows the broken link.
      if (!sent && sending->kind != session::send_kind::heartbeat) {
        end_link(end_cause::send_failed);
        online = false;
        break;
      }
    } else {
      end_link(end_cause_of(std::get<session::end_step>(step).cause));
      online = false;
      break;
    }
  }
  out.clear();
  return online;
}

// While online, the one timer serves the heartbeat and the pieces still to send: it is set for
// whichever is due first, so a device keeps no second timer.
void device::arm_online_timer() {
  auto at = session_->next_wake();
  if (const auto piece = next_due(later_)) at = std::min(at, *piece);
  timer_.expires_at(at);
  timer_.async_wait([this, g = generation_](const asio::error_code& e) {
    if (!e && g == generation_) online_time();
  });
}

// The session is told the time and does what is due; data that came since the timer was set has
// moved its next wake on, which the timer is set for again, so a receive never resets the timer.
void device::online_time() {
  if (!send_due()) {
    end_link(end_cause::send_failed);
    return;
  }
  session_->time_passed(clock::now(), loop_.output);
  if (perform(loop_.output)) arm_online_timer();
}

void device::print(std::string_view text) {
  if (setup_.trace == nullptr) return;
  std::string lines;
  while (!text.empty()) {
    if (trace_line_.empty()) trace_line_ = id_ + ' ';
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      trace_line_ += text;
      break;
    }
    lines += trace_line_;
    lines += text.substr(0, end + 1);
    trace_line_.clear();
    text.remove_prefix(end + 1);
  }
  if (!lines.empty()) {
    lines.pop_back();  // the log ends the last line itself
    setup_.trace->line(lines);
  }
}

bool device::send(std::span<const std::uint8_t> bytes) {
  if (write_failed_) return false;
  if (faults_ != nullptr && state_ == state::online) return send_with_faults(bytes);
  if (!later_.pieces.empty()) {
    return send_pieces({timed_piece{std::chrono::microseconds{0}, {bytes.begin(), bytes.end()}}});
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  if (!writing_) write_out();
  return !write_failed_;
}

bool device::send_answer(std::span<const std::uint8_t> answer) {
  if (write_failed_) return false;
  const std::optional<profile::serial_line>& serial = gateway_->serial;
  std::vector<timed_piece> pieces;
  if (faults_ != nullptr) {
    if (silent_ || pending_fate_ != answer_fate::sent) return true;
    pieces = answer_with_faults(answer);
  } else if (serial) {
    pieces.push_back({microseconds{0}, {answer.begin(), answer.end()}});
  } else {
    return send(answer);
  }
  if (serial) pieces = profile::serial_pieces(*serial, std::move(pieces));
  return pieces.empty() || send_pieces(std::move(pieces));
}

bool device::send_pieces(std::vector<timed_piece> pieces) {
  if (write_failed_) return false;
  const auto now = clock::now();
  const bool was_empty = later_.pieces.empty();
  queue_pieces(later_, now, std::move(pieces));
  if (!send_due()) return false;
  // The timer is already set for an earlier piece, or for the heartbeat if that comes first.
  const auto due = next_due(later_);
  if (was_empty && due && *due < timer_.expiry() && state_ == state::online) arm_online_timer();
  return true;
}

// Moves the pieces that are due to the socket.
bool device::send_due() {
  const std::size_t before = out_.size();
  take_due(later_, clock::now(), out_);
  if (out_.size() != before && !writing_) write_out();
  return !write_failed_;
}

// Writes what the socket takes now; the rest waits for it to become writable. False once a write
// failed.
bool device::write_out() {
  while (out_sent_ < out_.size()) {
    asio::error_code error;
    const std::size_t count =
        socket_.write_some(asio::buffer(out_.data() + out_sent_, out_.size() - out_sent_), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      wait_writable();
      return true;
    }
    if (error) {
      write_failed_ = true;
      return false;
    }
    out_sent_ += count;
    bump(loop_.counters.bytes_out, count);
  }
  out_.clear();
  out_sent_ = 0;
  return true;
}

void device::wait_writable() {
  writing_ = true;
  socket_.async_wait(tcp::socket::wait_write, [this, g = generation_](const asio::error_code& e) {
    if (g != generation_) return;
    writing_ = false;
    if (e) return;
    if (!write_out()) {
      end_link(end_cause::send_failed);
      return;
    }
    if (!writing_ && !reading_ && state_ == state::online) wait_readable();
  });
}

void device::count_frame(session::frame_event event, std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kinds[] = {"request", "answer", "error command", "heartbeat"};
  static_assert(std::size(kinds) == static_cast<std::size_t>(session::frame_event::heartbeat) + 1);
  switch (event) {
    case session::frame_event::answer:
      bump(loop_.counters.answers);
      break;
    case session::frame_event::error_command:
      bump(loop_.counters.error_commands);
      break;
    case session::frame_event::heartbeat:
      bump(loop_.counters.heartbeats);
      break;
    case session::frame_event::request:
      break;
  }
  transcribe(kinds[static_cast<std::size_t>(event)], bytes);
}

void device::transcribe(std::string_view kind, std::span<const std::uint8_t> bytes,
                        std::initializer_list<tools::transcript_field> fields) {
  if (setup_.transcript != nullptr) setup_.transcript->record(id_, kind, bytes, fields);
}

void device::end_link(end_cause cause) {
  bump(loop_.counters.ends[static_cast<std::size_t>(cause)]);
  transcribe("close", {}, {{"cause", end_cause_name(cause)}});
  ++generation_;
  asio::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  session_.reset();
  out_.clear();
  out_sent_ = 0;
  later_.pieces.clear();
  reading_ = writing_ = write_failed_ = false;
  if (!setup_.settings.reconnect || setup_.stopping) {
    set_state(state::ended);
    return;
  }
  const auto delay = reconnect_delay_ms(setup_.settings.reconnect_min_ms,
                                        setup_.settings.reconnect_max_ms, failures_++, jitter_);
  set_state(state::waiting);
  transcribe("reconnect", {}, {{"delay_ms", static_cast<std::int64_t>(delay)}});
  timer_.expires_after(std::chrono::milliseconds(delay));
  timer_.async_wait([this, g = generation_](const asio::error_code& e) {
    if (!e && g == generation_) connect();
  });
}

bool device::send_login(const std::string& code, const std::string& login) {
  const fleet_settings& s = setup_.settings;
  answers_on_link_ = 0;
  merged_.clear();
  pending_fate_ = answer_fate::sent;
  silent_ = false;
  if (faults_ == nullptr || login.empty()) {
    return send(std::span(reinterpret_cast<const std::uint8_t*>(login.data()), login.size()));
  }
  const login_faults faults = plan_login(*faults_, fault_random_);
  count_faults(faults.kinds);
  return send_pieces(login_pieces(*faults_, faults, code, [&](std::string_view with_code) {
    return profile::registration_text(*gateway_, id_, with_code, s.parser, number_);
  }));
}

// A heartbeat or a registration from the session, while faults are asked for: it takes an answer
// held for merging along. Answers go through send_answer.
bool device::send_with_faults(std::span<const std::uint8_t> bytes) {
  // Once the device is to close or has gone silent, nothing more leaves it.
  if (silent_ || pending_fate_ != answer_fate::sent) return true;
  merged_.insert(merged_.end(), bytes.begin(), bytes.end());
  std::vector<timed_piece> pieces{{microseconds{0}, {}}};
  pieces.back().bytes.swap(merged_);
  return send_pieces(std::move(pieces));
}

std::vector<timed_piece> device::answer_with_faults(std::span<const std::uint8_t> answer) {
  const answer_faults faults =
      plan_answer(*faults_, fault_random_, ++answers_on_link_, !merged_.empty());
  if (faults.fate != answer_fate::dropped) pending_fate_ = faults.fate;
  std::vector<timed_piece> pieces = answer_pieces(*faults_, faults, answer, merged_);
  count_faults(faults.kinds, pieces);
  return pieces;
}

void device::count_faults(fault_set kinds, const std::vector<timed_piece>& wire) {
  if (kinds.empty()) return;
  std::vector<std::uint8_t> carried;
  if (setup_.transcript != nullptr) {
    for (const timed_piece& piece : wire) {
      carried.insert(carried.end(), piece.bytes.begin(), piece.bytes.end());
    }
  }
  std::string line;
  for (std::size_t k = 0; k < fault_kinds; ++k) {
    if (!kinds.has(static_cast<fault_kind>(k))) continue;
    bump(loop_.counters.faults[k]);
    if (setup_.transcript != nullptr) {
      setup_.transcript->fault_applied(id_, fault_name(static_cast<fault_kind>(k)), carried);
    }
    if (setup_.trace != nullptr) {
      line += line.empty() ? "fault: " : " ";
      line += fault_name(static_cast<fault_kind>(k));
    }
  }
  if (!line.empty()) print(line + "\n");
}

void device::end_on_purpose(answer_fate fate, microseconds silent_for) {
  pending_fate_ = answer_fate::sent;
  switch (fate) {
    case answer_fate::sent:
    case answer_fate::dropped:
      return;
    case answer_fate::half_open:
      go_silent(silent_for);
      return;
    case answer_fate::reset: {
      // A close with a zero linger time sends a reset instead of the orderly end.
      asio::error_code ignored;
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
      print("link reset on purpose\n");
      end_link(end_cause::fault);
      return;
    }
    case answer_fate::closed:
      print("link closed on purpose\n");
      end_link(end_cause::fault);
      return;
  }
}

// Half-open: the device stops reading (what the server sends stays in the socket) and sends
// nothing, not even a heartbeat, as a device whose link died without a word; the socket stays.
void device::go_silent(microseconds how_long) {
  ++generation_;
  asio::error_code ignored;
  socket_.cancel(ignored);
  timer_.cancel();
  out_.clear();
  out_sent_ = 0;
  later_.pieces.clear();
  merged_.clear();
  reading_ = writing_ = false;
  silent_ = true;
  print("silent on purpose\n");
  timer_.expires_after(how_long);
  timer_.async_wait([this, g = generation_](const asio::error_code& e) {
    if (!e && g == generation_) wake();
  });
}

// The device comes back to its link: it reads what waited, and finds out then whether the server
// has given up on it.
void device::wake() {
  silent_ = false;
  session_->resumed(clock::now());
  arm_online_timer();
  wait_readable();
}

void device::apply_event(const fault_event& event) {
  if (state_ != state::online || !drawn(event.share, fault_random_)) return;
  const auto [kind, fate] = event.action == fleet_action::close
                                ? std::pair(fault_kind::close, answer_fate::closed)
                            : event.action == fleet_action::reset
                                ? std::pair(fault_kind::reset, answer_fate::reset)
                                : std::pair(fault_kind::half_open, answer_fate::half_open);
  count_faults(fault_set::of(kind));
  end_on_purpose(fate, event.silent_for);
}

// Raises the open-file limit as far as the system allows. False, with the reason printed, when it
// stays too low for the devices: each holds one socket, and the loops and the standard streams a
// few more.
bool raise_descriptor_limit(long devices, int loops) {
  const long limit = platform::raise_open_file_limit();
  const long spare = 32 + 4L * loops;
  const long needed = devices + spare;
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

fleet_figures add_up(const std::deque<event_loop>& loops) {
  fleet_figures figures;
  for (const event_loop& loop : loops) loop.counters.add_to(figures);
  return figures;
}

std::string status_line(const fleet_figures& now, const fleet_figures& before, double seconds) {
  const auto rate = [seconds](std::uint64_t a, std::uint64_t b) {
    return seconds > 0 ? static_cast<double>(a - b) / seconds : 0.0;
  };
  char line[256];
  std::snprintf(line, sizeof line,
                "connecting %llu, online %llu, waiting %llu | logins/s %.0f, requests/s %.0f, "
                "answers/s %.0f | heartbeats %llu",
                static_cast<unsigned long long>(now.connecting),
                static_cast<unsigned long long>(now.online),
                static_cast<unsigned long long>(now.waiting), rate(now.logins, before.logins),
                rate(now.requests, before.requests), rate(now.answers, before.answers),
                static_cast<unsigned long long>(now.heartbeats));
  return line;
}

}  // namespace

int run_fleet(const fleet_settings& settings) {
  platform::ignore_broken_pipes();
  const auto cores = static_cast<long>(std::max(1U, std::thread::hardware_concurrency()));
  // One loop even for a shard left without devices: it ends at once, and the summary is written.
  const int loop_count = static_cast<int>(std::clamp(
      settings.devices, 1L, settings.threads > 0 ? static_cast<long>(settings.threads) : cores));
  if (!raise_descriptor_limit(settings.devices, loop_count)) return usage_error;
  // The kernel finds a free local port more and more slowly once about half of the ~28 000 of an
  // address are taken: past that, each connect takes half a millisecond.
  constexpr long devices_per_address = 14000;
  const auto addresses = static_cast<long>(std::max<std::size_t>(settings.sources.size(), 1));
  if (settings.devices > devices_per_address * addresses) {
    std::fprintf(stderr,
                 "rtufleet: warning: %ld devices on %ld local address(es): connects slow down past "
                 "about %ld an address; spread them with --source\n",
                 settings.devices, addresses, devices_per_address);
  }

  tools::run_loop run;
  asio::error_code error;
  tcp::resolver resolver(run.control());
  const auto found =
      resolver.resolve(tcp::v4(), settings.host, std::to_string(settings.port), error);
  if (error || found.empty()) {
    std::fprintf(stderr, "rtufleet: cannot resolve %s\n", settings.host.c_str());
    return usage_error;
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
  fleet_setup setup{settings, found.begin()->endpoint(),
                    settings.seed.value_or(static_cast<std::uint64_t>(std::time(nullptr))),
                    outputs->trace(), outputs->transcript_file()};

  std::deque<event_loop> loops(static_cast<std::size_t>(loop_count));
  std::vector<asio::io_context*> contexts;
  for (event_loop& loop : loops) contexts.push_back(&loop.context);
  for (long k = 0; k < settings.devices; ++k) {
    event_loop& loop = loops[static_cast<std::size_t>(k % loop_count)];
    device& d = loop.devices.emplace_back(loop, setup, settings.first + k);
    // The ramp spreads the first connects evenly over time.
    const auto delay =
        settings.connect_rate > 0
            ? std::chrono::duration_cast<clock::duration>(
                  std::chrono::duration<double>(static_cast<double>(k) / settings.connect_rate))
            : clock::duration::zero();
    // Started on its own loop's thread, so that the loops make their connects side by side.
    asio::post(loop.context, [&d, delay] { d.start(delay); });
  }

  // The figures a scrape gives are the loops' counters, read without a lock as the status line
  // reads them.
  const auto figures_now = [&] {
    fleet_figures figures = add_up(loops);
    figures.devices = static_cast<std::uint64_t>(settings.devices);
    figures.trace_dropped = static_cast<std::uint64_t>(outputs->trace_dropped());
    figures.transcript_dropped = static_cast<std::uint64_t>(outputs->transcript_dropped());
    return figures;
  };
  std::string why;
  std::unique_ptr<tools::metrics_server> metrics;
  if (settings.metrics_host) {
    metrics = tools::metrics_server::start(
        *settings.metrics_host, settings.metrics_port,
        [&figures_now] { return metrics_text(figures_now()); }, why);
    if (!metrics) {
      std::fprintf(stderr, "rtufleet: --metrics: %s\n", why.c_str());
      return usage_error;
    }
    std::fprintf(stderr, "rtufleet: metrics on http://%s:%d/metrics\n",
                 settings.metrics_host->c_str(), metrics->port());
  }

  // Each fleet event at its time, on every loop: the devices there draw whether they are hit.
  std::deque<asio::steady_timer> event_timers;
  for (const fault_event& event : settings.fault_events) {
    asio::steady_timer& timer = event_timers.emplace_back(run.control());
    timer.expires_after(event.at);
    timer.async_wait([&loops, &event](const asio::error_code& e) {
      if (e) return;
      for (event_loop& loop : loops) {
        asio::post(loop.context, [&loop, &event] {
          for (device& d : loop.devices) d.apply_event(event);
        });
      }
    });
  }

  fleet_figures last_shown;
  const tools::run_end end =
      run.run(contexts,
              {.stop =
                   [&] {
                     setup.stopping = true;
                     for (event_loop& loop : loops) {
                       asio::post(loop.context, [&loop] {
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
               .status =
                   [&](double seconds) {
                     const fleet_figures now = add_up(loops);
                     const std::string line = status_line(now, last_shown, seconds);
                     last_shown = now;
                     return line;
                   }},
              {.duration_s = settings.duration_s, .status_asked = settings.status});

  fleet_figures figures = figures_now();
  figures.faults_asked = faults_asked(settings);
  std::string unended;
  for (const event_loop& loop : loops) {
    for (const device& d : loop.devices) {
      if (!d.logged_in_once()) ++figures.never_logged_in;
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
        return summary_text(figures);
      },
      [&] { return summary_json(figures); });
  return outputs->exit_status(exit_status(figures), end.at_once);
}

}  // namespace rtusim::fleet
