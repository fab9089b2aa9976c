#include "tools/rtufleet/device_core.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "link/heartbeat.h"
#include "session/trace.h"
#include "tools/rtufleet/device_ids.h"
#include "tools/rtufleet/profile/answers.h"
#include "tools/rtufleet/profile/gateway.h"
#include "tools/rtufleet/profile/load_profile.h"

namespace rtusim::fleet {

namespace {

end_cause end_cause_of(session::end_cause cause) {
  switch (cause) {
    case session::end_cause::closed:
      return end_cause::closed;
    case session::end_cause::failed:
      return end_cause::failed;
    case session::end_cause::incomplete_request:
      return end_cause::incomplete_request;
    case session::end_cause::lost_step:
      return end_cause::lost_step;
    case session::end_cause::no_data:
      break;
  }
  return end_cause::no_data;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A link with the policy all answers from the registers of its device's first link: a write
// through one is seen by a read through another, as the one device behind a gateway's links.
struct device_core::profiled {
  profiled(profile::device_state device, session::session_settings settings, device_time origin)
      : own(std::move(device)), session(std::move(settings)), answers(*own, origin) {}
  profiled(profile::device_state* shared, session::session_settings settings, device_time origin)
      : session(std::move(settings)), answers(*shared, origin) {}
  std::optional<profile::device_state> own;  // none: the registers are another link's
  const session::session_settings session;
  profile::register_map_source answers;
  // The registers of the device, for its other links.
  profile::device_state* shared_state() { return &*own; }
};

device_core::device_core(const device_setup& setup, std::span<loop_counters> counters,
                         session::session_output& steps, long number, std::size_t server_link,
                         const device_core* registers_of)
    : setup_(setup),
      counters_by_server_(counters),
      steps_(steps),
      number_(number),
      server_(mode_of(setup.settings, number) == profile::work_mode::server),
      id_(format_device_id(setup.settings.id_format, number)),
      faults_(setup.settings.faults.any() ? &setup.settings.faults : nullptr),
      gateway_(&setup.plain_gateway),
      session_settings_(&setup.plain_session),
      servers_(&setup.settings.servers_of(number)),
      // The links of one device draw apart; the first draws as a device with one server.
      jitter_{setup.seed ^ static_cast<std::uint64_t>(number) << 1 ^ 0x6A09E667F3BCC909ULL ^
              server_link * 0x9E3779B97F4A7C15ULL},
      shaping_{.random = {setup.seed ^ static_cast<std::uint64_t>(number) << 2 ^
                          0xBB67AE8584CAA73BULL ^ server_link * 0x3C6EF372FE94F82BULL}},
      link_(servers_->policy == server_policy::all ? static_cast<int>(server_link) : -1) {
  counters_ = &counters_by_server_[counters_by_server_.size() > 1 ? server_place() : 0];
  if (!setup.settings.profile) return;
  const fleet_settings& s = setup.settings;
  const profile::device_profile& p = profile::profile_of(*s.profile, number);
  const device_link link = device_link_of(s, number);
  faults_ = p.faults.any() ? &p.faults : nullptr;
  gateway_ = &p.gateway;
  session::session_settings session = profile::session_settings_of(
      p.gateway, s.heartbeat_s,
      profile::registration_text(p.gateway, id_, s.code_of(number), s.parser, number), link.framing,
      link.mode);
  profiled_ = registers_of != nullptr
                  ? std::make_unique<profiled>(registers_of->profiled_->shared_state(),
                                               std::move(session), setup.started)
                  : std::make_unique<profiled>(
                        profile::make_device_state(p, number, device_seed(setup.seed, number)),
                        std::move(session), setup.started);
  session_settings_ = &profiled_->session;
}

device_core::~device_core() = default;

const server_address& device_core::server_address_now() const {
  return servers_->servers[server()];
}

void device_core::moved_server(std::string_view kind) {
  failures_ = 0;
  const state now_in = state_;
  set_state(state::idle);
  if (counters_by_server_.size() > 1) counters_ = &counters_by_server_[server_place()];
  set_state(now_in);
  print((kind == "failover" ? "failing over to " : "failing back to ") +
        server_name(server_address_now()) + "\n");
  transcribe(kind);
}

void device_core::set_state(state next) {
  const auto gauge = [this](state s) -> std::atomic<std::uint64_t>* {
    switch (s) {
      case state::waiting:
        return &counters_->waiting;
      case state::connecting:
        return &counters_->connecting;
      case state::online:
        return &counters_->online;
      default:
        return nullptr;
    }
  };
  if (auto* before = gauge(state_)) drop(*before);
  if (auto* after = gauge(next)) bump(*after);
  state_ = next;
}

link_order device_core::start(device_time now, std::chrono::steady_clock::duration delay) {
  if (server_) {
    set_state(state::waiting);
    return link_order::listen;
  }
  if (delay <= std::chrono::steady_clock::duration::zero()) return begin_connect(now);
  set_state(state::waiting);
  wake_ = now + delay;
  return link_order::none;
}

// Ends the device for good, with no reconnect and no end cause counted. Whether the login was
// accepted is settled first, as accept_if_held() needs state_ to be still online.
link_order device_core::stop(device_time now) {
  accept_if_held(now);
  session_.reset();
  clear_output();
  held_in_.clear();
  wake_ = device_time::max();
  set_state(state::ended);
  return link_order::close;
}

link_order device_core::begin_connect(device_time now) {
  if (setup_.stopping) return stop(now);
  if (link_ < 0 && fail_back(failover_, *servers_, now)) moved_server("failback");
  set_state(state::connecting);
  wake_ = now + std::chrono::milliseconds(setup_.settings.connect_limit_ms);
  return link_order::connect;
}

link_order device_core::open_failed(device_time now) {
  return end_link(now, end_cause::connect_failed);
}

link_order device_core::connect_failed(device_time now, bool refused) {
  const server_address& server = server_address_now();
  print(session::connect_failed_text(server.host, std::to_string(server.port)));
  return end_link(now, refused ? end_cause::refused : end_cause::connect_failed);
}

link_order device_core::handshake_failed(device_time now, std::string_view reason) {
  const server_address& server = server_address_now();
  print("TLS handshake with server(" + server.host + "," + std::to_string(server.port) +
        ") failed: " + std::string(reason) + "\n");
  transcribe("handshake failed", {}, {{"reason", reason}});
  return end_link(now, end_cause::handshake_failed);
}

link_order device_core::connected(device_time now, std::string_view local_address) {
  const fleet_settings& s = setup_.settings;
  wake_ = device_time::max();
  if (link_ < 0) after_connect(failover_, *servers_, true, now);
  const std::string& code = s.code_of(number_);
  const profile::gateway_settings& g = *gateway_;
  // A gateway in server mode registers only where its profile says so.
  const bool at_connect = g.registration_when != profile::registration_mode::every_answer &&
                          (!server_ || g.registration);
  const std::string login =
      at_connect ? profile::registration_text(g, id_, code, s.parser, number_) : "";
  const std::string shown_login =
      profile::registration_text(g, id_, code.empty() ? "" : "<redacted>", s.parser, number_);
  // A profiled device keeps its registers from link to link; rtusim's draws afresh on each.
  session::answer_source& answers =
      profiled_ ? static_cast<session::answer_source&>(profiled_->answers)
                : pairs_.emplace(device_seed(setup_.seed, number_) + connections_);
  ++connections_;
  transcribe("connect", {}, {{"local", local_address}});
  send_login(now, code, login);
  // A gateway that registers only in front of its answers sends nothing at the connect.
  if (!login.empty()) {
    print(session::login_sent_text(shown_login));
    // The code is a secret: the transcript has the login with the code left out, as the trace.
    transcribe("login", bytes_of(shown_login));
  }
  // A master's login was counted when it was accepted, which may have been long before its turn.
  if (!server_) bump(counters_->logins);
  logged_in_once_ = true;
  accepted_ = false;
  connected_at_ = now;
  set_state(state::online);
  session_.emplace(*session_settings_, answers, now);
  return link_order::none;
}

// Resets the fate and the silence for the new link and queues the login. Without faults it goes
// straight to out_, which the end of the link before has emptied; with faults, shaping decides on
// the pieces and when they are due.
void device_core::send_login(device_time now, std::string_view code, const std::string& login) {
  shaping::begin_link(shaping_);
  pending_fate_ = shaping::answer_fate::sent;
  silent_ = false;
  if (faults_ == nullptr || login.empty()) {
    out_.insert(out_.end(), login.begin(), login.end());
    unsent_answer_ = !out_.empty();
    return;
  }
  // A wrong code is the code with an 'x' after it.
  const std::string wrong = profile::registration_text(*gateway_, id_, std::string(code) + "x",
                                                       setup_.settings.parser, number_);
  shaping::shaped shaped = shaping::shape({.faults = faults_}, shaping_,
                                          {.kind = shaping::outgoing_kind::login,
                                           .bytes = bytes_of(login),
                                           .with_wrong_code = bytes_of(wrong)},
                                          now);
  count_faults(shaped.faults);
  queue(now, std::move(shaped.pieces));
}

link_order device_core::received(device_time now, std::span<const std::uint8_t> bytes) {
  if (state_ != state::online || silent_) return link_order::none;
  bump(counters_->bytes_in, bytes.size());
  feed(now, bytes);
  return perform(now);
}

link_order device_core::take_held(device_time now) {
  if (state_ != state::online || silent_ || !holds_input()) return link_order::none;
  // Emptied before feed(), which puts back what it cannot take yet.
  const std::vector<std::uint8_t> held = std::exchange(held_in_, {});
  feed(now, held);
  return perform(now);
}

// Gives the input to the session piece by piece until the output would pass output_limit; the rest
// waits in held_in_ for take_held(). The new answers are not sent before perform(), so unsent()
// does not show them yet and made adds them up. With a limit of 1000, 900 bytes unsent and answers
// of 60, it goes on at 900 and 960 and stops at 1020.
void device_core::feed(device_time now, std::span<const std::uint8_t> input) {
  std::size_t made = 0;  // by the session's sends so far
  std::size_t seen = steps_.steps.size();
  while (!input.empty() && unsent() + made <= output_limit) {
    // One request at a time (or the bytes that start none, with the rest of the read), so that
    // the answers stop at the bound.
    input = input.subspan(session_->received_one(input, now, steps_));
    for (; seen < steps_.steps.size(); ++seen) {
      if (const auto* sending = std::get_if<session::send_step>(&steps_.steps[seen])) {
        made += sending->bytes.size;
      }
    }
  }
  held_in_.insert(held_in_.end(), input.begin(), input.end());
}

link_order device_core::read_closed(device_time now) {
  if (state_ != state::online) return link_order::none;
  // The session decides what the end of the input means and leaves its verdict as steps, which
  // perform() turns into an order.
  session_->link_closed(steps_);
  return perform(now);
}

link_order device_core::read_failed(device_time now, int error) {
  if (state_ != state::online) return link_order::none;
  session_->link_failed(error, steps_);
  return perform(now);
}

void device_core::wrote(std::size_t count) {
  out_sent_ += count;
  bump(counters_->bytes_out, count);
  if (out_sent_ < out_.size()) {
    // What has gone makes room once it is half the queue, so that a reader that never catches
    // up does not keep it all.
    if (out_sent_ > out_.size() / 2) {
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
      out_sent_ = 0;
    }
    return;
  }
  out_.clear();
  out_sent_ = 0;
  unsent_answer_ = false;
}

// A heartbeat that cannot be written is not noticed here: the next read shows the broken link.
link_order device_core::write_failed(device_time now) {
  write_failed_ = true;
  out_.clear();
  out_sent_ = 0;
  // A lost login or answer ends the link at once. Otherwise the link stays up until a read, an
  // answer that send() refuses or the next time_passed() ends it.
  if (unsent_answer_ || state_ != state::online) return end_link(now, end_cause::send_failed);
  return link_order::none;
}

link_order device_core::time_passed(device_time now) {
  switch (state_) {
    case state::waiting:
      return now >= wake_ ? begin_connect(now) : link_order::none;
    case state::connecting: {
      if (now < wake_) return link_order::none;
      const server_address& server = server_address_now();
      print(session::connect_failed_text(server.host, std::to_string(server.port)));
      return end_link(now, end_cause::connect_timeout);
    }
    case state::online:
      break;
    case state::idle:
    case state::ended:
      return link_order::none;
  }
  if (silent_) {
    if (now < wake_) return link_order::none;
    // The device comes back to its link: it reads what waited, and finds out then whether the
    // server has given up on it.
    silent_ = false;
    wake_ = device_time::max();
    session_->resumed(now);
    return link_order::resume;
  }
  if (write_failed_) return end_link(now, end_cause::send_failed);
  if (now >= failback_due()) {
    // Back to the first server, as a gateway does once its time away has passed: the link to
    // the backup ends, and the next connect goes to the first.
    failures_ = 0;
    return end_link(now, end_cause::failback);
  }
  move_due(now);
  session_->time_passed(now, steps_);
  return perform(now);
}

// Carries out the session's steps in order. An end of the link stops the work, and the steps
// behind it are discarded, as they belong to the link just ended. A fate that shaping set during a
// send is acted on only after the loop, so the steps that follow that send are still traced and
// counted.
link_order device_core::perform(device_time now) {
  link_order order = link_order::none;
  bool ended = false;
  for (const session::step& step : steps_.steps) {
    if (const auto* trace = std::get_if<session::trace_step>(&step)) {
      if (setup_.tracing) session::print_trace(steps_, *trace, *this);
    } else if (const auto* frame = std::get_if<session::frame_step>(&step)) {
      count_frame(frame->event, steps_.bytes_of(frame->bytes));
    } else if (const auto* sending = std::get_if<session::send_step>(&step)) {
      // A heartbeat that cannot be sent is not noticed here: the next read shows the broken link.
      if (!send(now, sending->kind, steps_.bytes_of(sending->bytes)) &&
          sending->kind != session::send_kind::heartbeat) {
        order = end_link(now, end_cause::send_failed);
        ended = true;
        break;
      }
    } else {
      order = end_link(now, end_cause_of(std::get<session::end_step>(step).cause));
      ended = true;
      break;
    }
  }
  steps_.clear();
  if (ended || pending_fate_ == shaping::answer_fate::sent) return order;
  return end_on_purpose(now, pending_fate_, faults_->half_open_for);
}

shaping::line_settings device_core::line() const {
  return {faults_, gateway_->serial ? &*gateway_->serial : nullptr, link::heartbeat_bytes()};
}

bool device_core::send(device_time now, session::send_kind kind,
                       std::span<const std::uint8_t> bytes) {
  if (write_failed_) return false;
  // Once the device is to close or has gone silent, nothing more leaves it.
  if (faults_ != nullptr && (silent_ || pending_fate_ != shaping::answer_fate::sent)) return true;
  const bool answer = kind == session::send_kind::answer;
  if (faults_ == nullptr && !(answer && gateway_->serial)) {
    // At once, but behind whatever is still queued.
    if (nothing_queued(later_)) {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      unsent_answer_ = unsent_answer_ || kind != session::send_kind::heartbeat;
    } else {
      queue(now, {{now, {bytes.begin(), bytes.end()}}});
    }
    return true;
  }
  // With faults, a heartbeat or a registration takes an answer held for merging along.
  shaping::shaped shaped = shaping::shape(
      line(), shaping_,
      {.kind = answer ? shaping::outgoing_kind::answer : shaping::outgoing_kind::text,
       .bytes = bytes},
      now);
  if (shaped.fate != shaping::answer_fate::dropped) pending_fate_ = shaped.fate;
  count_faults(shaped.faults, shaped.pieces);
  queue(now, std::move(shaped.pieces));
  return true;
}

void device_core::queue(device_time now, std::vector<shaping::due_piece> pieces) {
  // Counted first, as the next statement moves the pieces away.
  for (const shaping::due_piece& piece : pieces) later_bytes_ += piece.bytes.size();
  queue_pieces(later_, std::move(pieces));
  move_due(now);
}

// Moves what is due from later_ to out_ and keeps later_bytes_ at what remains: when out_ grows
// from 10 to 34 bytes, 24 leave the count. Whatever moves sets unsent_answer_, even a heartbeat,
// as the kind of a piece is not looked at here.
void device_core::move_due(device_time now) {
  const std::size_t before = out_.size();
  take_due(later_, now, out_);
  later_bytes_ -= out_.size() - before;
  if (out_.size() != before) unsent_answer_ = true;
}

void device_core::clear_output() {
  out_.clear();
  out_sent_ = 0;
  clear_queued(later_);
  later_bytes_ = 0;
}

bool device_core::wants_read() const {
  // Leaving the socket unread while too much is unsent holds back a server that asks faster than
  // it reads, instead of letting the queue grow with it.
  return state_ == state::online && !silent_ && unsent() <= output_limit;
}

bool device_core::between_requests() const {
  return state_ == state::online && !silent_ && pending_output().empty() && later_.pieces.empty() &&
         shaping_.held.empty() && held_in_.empty() && session_->held().empty();
}

device_time device_core::next_wake() const {
  switch (state_) {
    case state::waiting:
    case state::connecting:
      return wake_;
    case state::online:
      if (silent_) return wake_;
      return std::min(
          {session_->next_wake(), next_due(later_).value_or(device_time::max()), failback_due()});
    case state::idle:
    case state::ended:
      break;
  }
  return device_time::max();
}

void device_core::accept() {
  accepted_ = accepted_once_ = true;
  // The next reconnect starts from the shortest backoff again.
  failures_ = 0;
}

// A server that sends no request but keeps the link open for accept_after_s has accepted the
// device too.
void device_core::accept_if_held(device_time now) {
  if (state_ == state::online && !accepted_ &&
      now - connected_at_ >= std::chrono::seconds(accept_after_s)) {
    accept();
  }
}

link_order device_core::end_link(device_time now, end_cause cause) {
  bump(counters_->ends[static_cast<std::size_t>(cause)]);
  accept_if_held(now);
  // Ending it on purpose is the device's doing, not the server's answer to the login; a master
  // that leaves a device in server mode refuses nothing.
  if (state_ == state::online && !accepted_ && cause != end_cause::fault && !server_) {
    bump(counters_->refused_logins);
    refused_ = true;
  }
  transcribe("close", {}, {{"cause", end_cause_name(cause)}});
  session_.reset();
  clear_output();
  held_in_.clear();
  write_failed_ = unsent_answer_ = silent_ = false;
  if (server_ && !setup_.stopping) {
    set_state(state::waiting);
    wake_ = device_time::max();
    return link_order::listen;
  }
  const bool connect_ended = cause == end_cause::refused || cause == end_cause::connect_timeout ||
                             cause == end_cause::connect_failed;
  if (link_ < 0 && connect_ended && after_connect(failover_, *servers_, false, now)) {
    moved_server("failover");
  }
  if (!setup_.settings.reconnect || setup_.stopping) {
    set_state(state::ended);
    wake_ = device_time::max();
    return link_order::close;
  }
  const auto delay = reconnect_delay_ms(setup_.settings.reconnect_min_ms,
                                        setup_.settings.reconnect_max_ms, failures_++, jitter_);
  set_state(state::waiting);
  transcribe("reconnect", {}, {{"delay_ms", static_cast<std::int64_t>(delay)}});
  wake_ = now + std::chrono::milliseconds(delay);
  return link_order::close;
}

link_order device_core::end_on_purpose(device_time now, shaping::answer_fate fate,
                                       std::chrono::microseconds silent_for) {
  using shaping::answer_fate;
  // Taken off first, as a fate left pending would act again at the next perform().
  pending_fate_ = answer_fate::sent;
  switch (fate) {
    case answer_fate::sent:
    case answer_fate::dropped:
      break;
    case answer_fate::half_open:
      // Half-open: the device stops reading (what the server sends stays in the socket) and
      // sends nothing, not even a heartbeat, as a device whose link died without a word; the
      // socket stays.
      clear_output();
      // An answer held for merging would otherwise go out with a send after the silence.
      shaping_.held.clear();
      unsent_answer_ = false;
      silent_ = true;
      print(session::silent_on_purpose_text());
      wake_ = now + silent_for;
      return link_order::silence;
    case answer_fate::reset:
      print(session::reset_on_purpose_text());
      // The close that end_link() returns is dropped, as the caller is to reset the connection
      // instead; the counters, the state and the backoff are settled by the call all the same.
      end_link(now, end_cause::fault);
      return link_order::reset;
    case answer_fate::closed:
      print(session::closed_on_purpose_text());
      return end_link(now, end_cause::fault);
  }
  return link_order::none;
}

link_order device_core::apply_event(device_time now, const fault_event& event) {
  using shaping::answer_fate;
  using shaping::fault_kind;
  // The state is tested first, so a device that is not online makes no draw and its random
  // sequence does not move.
  if (state_ != state::online || !shaping::drawn(event.share, shaping_.random)) {
    return link_order::none;
  }
  const auto [kind, fate] = event.action == fleet_action::close
                                ? std::pair(fault_kind::close, answer_fate::closed)
                            : event.action == fleet_action::reset
                                ? std::pair(fault_kind::reset, answer_fate::reset)
                                : std::pair(fault_kind::half_open, answer_fate::half_open);
  count_faults(shaping::fault_set::of(kind));
  return end_on_purpose(now, fate, event.silent_for);
}

void device_core::count_frame(session::frame_event event, std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kinds[] = {"request", "answer", "error command", "heartbeat"};
  switch (event) {
    case session::frame_event::answer:
      bump(counters_->answers);
      break;
    case session::frame_event::error_command:
      bump(counters_->error_commands);
      break;
    case session::frame_event::heartbeat:
      bump(counters_->heartbeats);
      break;
    case session::frame_event::request:
      accept();
      break;
  }
  transcribe(kinds[static_cast<std::size_t>(event)], bytes);
}

void device_core::count_faults(shaping::fault_set kinds,
                               const std::vector<shaping::due_piece>& wire) {
  if (kinds.empty()) return;
  std::vector<std::uint8_t> carried;
  if (setup_.transcribing) {
    for (const shaping::due_piece& piece : wire) {
      carried.insert(carried.end(), piece.bytes.begin(), piece.bytes.end());
    }
  }
  std::array<std::string_view, shaping::fault_kinds> names;
  std::size_t named = 0;
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) {
    const auto kind = static_cast<shaping::fault_kind>(k);
    if (!kinds.has(kind)) continue;
    bump(counters_->faults[k]);
    transcribe("fault", carried, {{"fault", shaping::fault_name(kind)}});
    names[named++] = shaping::fault_name(kind);
  }
  if (setup_.tracing) print(session::faults_text(std::span(names).first(named)));
}

void device_core::print(std::string_view text) {
  if (!setup_.tracing) return;
  std::string lines;
  while (!text.empty()) {
    if (trace_line_.empty()) {
      trace_line_ = id_;
      if (servers_->servers.size() > 1) trace_line_ += '@' + server_name(server_address_now());
      trace_line_ += ' ';
    }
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
    setup_.records.trace_lines(lines);
  }
}

void device_core::transcribe(std::string_view kind, std::span<const std::uint8_t> bytes,
                             std::optional<tools::transcript_field> field) {
  if (!setup_.transcribing) return;
  if (servers_->servers.size() < 2) {
    if (field) {
      setup_.records.transcribe(id_, kind, bytes, {*field});
    } else {
      setup_.records.transcribe(id_, kind, bytes, {});
    }
    return;
  }
  const std::string server = server_name(server_address_now());
  if (field) {
    setup_.records.transcribe(id_, kind, bytes, {{"server", server}, *field});
  } else {
    setup_.records.transcribe(id_, kind, bytes, {{"server", server}});
  }
}

}  // namespace rtusim::fleet
