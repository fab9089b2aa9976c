/*
 * Runs one device's connection: it reads the login, sends the plan's requests, matches the
 * answers, and reports to the figures, the log and the observer in share_. Bytes enter through
 * received, which has take split them into logins, replies and heartbeats according to phase_, and
 * then calls advance, where timeouts are judged and requests sent. Outstanding requests lie in the
 * ring sent_, oldest at first_, and the oldest_ helpers and end_poll work on that slot. The
 * session has no timer: callers pass the time in, and next_wake tells them when time_passed is
 * next needed. begin must come first, and once phase_ is ended no more input is taken and no
 * request sent until begin is called again.
 */
#include "tools/rtupoll/poll_session.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "link/heartbeat.h"
#include "link/login.h"
#include "link/reply.h"
#include "modbus/frames.h"
#include "modbus/functions.h"
#include "modbus/hex.h"
#include "modbus/mbap.h"
#include "tools/rtupoll/printable.h"

namespace rtusim::rtupoll {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t shown_values = 16;  // values printed per answer; the rest are counted
constexpr std::size_t shown_bytes = 64;   // bytes of a wrong answer printed in hexadecimal
constexpr auto heartbeat_shown_every = std::chrono::seconds(1);

// The table the function reads or writes; settings take only functions of a table.
std::string_view function_name(int function) {
  return modbus::table_name(modbus::function_of(static_cast<std::uint8_t>(function))->table);
}

void append_hex_of(std::string& line, std::span<const std::uint8_t> bytes) {
  modbus::append_hex(line, bytes.data(), std::min(bytes.size(), shown_bytes));
  // The note gives the whole size, not the part left out: 100 bytes print as the first 64 and then
  // "... (100 bytes)".
  if (bytes.size() > shown_bytes) {
    line += "... (";
    line += std::to_string(bytes.size());
    line += " bytes)";
  }
}

std::vector<std::uint8_t> request_of(const step_settings& settings) {
  const auto unit = static_cast<std::uint8_t>(settings.unit);
  const auto function = static_cast<std::uint8_t>(settings.function);
  if (modbus::is_write(function)) {
    return modbus::make_write_request(unit, function, settings.address, settings.write_values);
  }
  const modbus::request_frame read =
      modbus::make_read_request(unit, function, settings.address, settings.count);
  return {read.begin(), read.end()};
}

// A read request as it is; for a write, its first six bytes with their CRC, as the answer echoes.
modbus::request_frame expected_echo(const std::vector<std::uint8_t>& request) {
  // The choice goes by size, not by function: an 8-byte write request also passes unchanged, which
  // suits the single writes of Modbus, whose answer repeats the request.
  const std::vector<std::uint8_t> echo =
      request.size() == 8 ? request : modbus::write_response(request);
  modbus::request_frame frame;
  std::copy_n(echo.begin(), frame.size(), frame.begin());
  return frame;
}

// The steps of the plan file, or else the one of the one-request options.
std::vector<poll_step> steps_of(const poll_settings& settings) {
  // A plan's steps win over the one-request options. In the step built from those, milliseconds
  // become seconds: 250 gives 0.25.
  if (!settings.steps.empty()) return {settings.steps.begin(), settings.steps.end()};
  return {poll_step({.name = "poll",
                     .unit = settings.unit,
                     .function = settings.function,
                     .address = settings.address,
                     .count = settings.count,
                     .write_values = settings.write_values,
                     .interval_s = settings.interval_ms / 1000.0})};
}

// The most bytes a reply can need, which later bounds held_ and the unexpected input put up with.
// In RTU framing the exception length is the floor, since any request may be answered by one; a
// read of 10 registers raises it to 25 bytes.
std::size_t longest_reply_of(const std::vector<poll_step>& steps, link::framing framing) {
  // A Modbus TCP frame is held whole even when it is to be dropped: its length says where the
  // next one starts.
  if (framing == link::framing::tcp) return modbus::max_mbap_frame_length;
  std::size_t longest = modbus::exception_length;
  for (const poll_step& step : steps) {
    longest = std::max(longest, modbus::answer_length(step.request));
  }
  return longest;
}

}  // namespace

// Members are initialised in the order of their declaration, so request_bytes must be declared
// before request, which is computed from it. The interval is rounded to the nearest clock tick
// rather than cut off.
poll_step::poll_step(const step_settings& settings)
    : name(settings.name),
      request_bytes(request_of(settings)),
      request(expected_echo(request_bytes)),
      write_values(settings.write_values),
      unit(settings.unit),
      function(settings.function),
      address(settings.address),
      count(settings.count),
      interval(std::chrono::round<poll_clock::duration>(
          std::chrono::duration<double>(settings.interval_s))) {}

// longest_reply is computed from the member steps, so steps must stay declared before it.
poll_plan::poll_plan(const poll_settings& settings)
    : steps(steps_of(settings)),
      from_file(settings.plan_file.has_value()),
      longest_reply(longest_reply_of(steps, settings.framing)),
      timeout(milliseconds(settings.timeout_ms)),
      login_timeout(milliseconds(settings.login_timeout_ms)),
      polls(settings.polls),
      in_flight(settings.in_flight),
      drop_after(settings.drop_after),
      code(settings.auth),
      quiet(settings.quiet),
      framing(settings.framing),
      spread_first_poll(settings.spread_first_poll) {}

// Draws a start within one interval, so that devices logging in together don't all poll at the
// same moment. The offset runs from 0 to one tick less than the interval; the early return also
// keeps a zero interval from giving the distribution an upper bound of -1.
poll_clock::time_point first_poll_time(poll_clock::time_point now, poll_clock::duration interval,
                                       std::mt19937_64& draws) {
  if (interval <= poll_clock::duration::zero()) return now;
  std::uniform_int_distribution<poll_clock::rep> offset(0, interval.count() - 1);
  return now + poll_clock::duration(offset(draws));
}

// Keeps a step on the grid of its first due time, and skips the grid points already missed instead
// of sending a burst. With due 0, interval 100 and now 250, next starts at 100, then gains 150 /
// 100 * 100 + 100 = 200 and becomes 300. The result is later than now whenever the interval is
// positive.
poll_clock::time_point next_poll_time(poll_clock::time_point due, poll_clock::time_point now,
                                      poll_clock::duration interval) {
  if (interval <= poll_clock::duration::zero()) return now;
  poll_clock::time_point next = due + interval;
  if (next <= now) next += (now - next) / interval * interval + interval;
  return next;
}

// The entries follow the order of plan.steps, because figures are looked up by a step's index in
// the plan. An empty list means that no figures are kept per step, so users of stats.steps test
// for that before indexing.
std::vector<step_stats> step_figures_of(const poll_plan& plan) {
  std::vector<step_stats> figures;
  if (!plan.from_file) return figures;
  for (const poll_step& step : plan.steps) {
    step_stats& f = figures.emplace_back();
    f.name = step.name;
    f.function = step.function;
    f.unit = step.unit;
    f.address = step.address;
    f.quantity = step.count;
    f.interval_s = std::chrono::duration<double>(step.interval).count();
  }
  return figures;
}

poll_session::poll_session(loop_share& share, request_sink& link) : share_(share), link_(link) {}

// Clears what an earlier connection left, so one object can serve several in turn.
// next_transaction_ is not reset, so ids run on; next_due_ and sent_ are set up at login. tell
// comes last because it reads name_ and logged_in_.
void poll_session::begin(std::string_view peer, poll_clock::time_point now) {
  name_.assign(peer);
  held_.clear();
  first_ = 0;
  outstanding_ = 0;
  login_deadline_ = now + plan().login_timeout;
  polls_sent_ = 0;
  unanswered_in_a_row_ = 0;
  unexpected_bytes_ = 0;
  heartbeats_hidden_ = 0;
  phase_ = phase::login;
  logged_in_ = false;
  stopping_ = false;
  heartbeat_shown_once_ = false;
  product_length_ = 0;
  tell(poll_event::connect);
}

std::size_t poll_session::hold_limit() const {
  return phase_ == phase::login ? link::max_login_length : plan().longest_reply;
}

void poll_session::received(std::span<const std::uint8_t> bytes, poll_clock::time_point now) {
  // Counted before any parsing, so input that arrives after the session ended is in the total too.
  share_.stats.bytes_in += static_cast<long>(bytes.size());
  // Bytes are read where they arrived when nothing is held; only an incomplete login or reply is
  // copied, and never beyond the longest one, whatever the size of a receive.
  while (phase_ != phase::ended && !bytes.empty()) {
    if (held_.empty()) {
      const std::size_t taken = take(bytes, now);
      hold(bytes.subspan(taken));
      break;
    }
    // Asked anew on each pass, as a login completed by take changes the limit from that of a login
    // to that of a reply.
    const std::size_t limit = hold_limit();
    // held_ may be longer than the limit just after a login; the test then gives 0, where the
    // unsigned subtraction would wrap to a huge number.
    const std::size_t moved =
        std::min(held_.size() < limit ? limit - held_.size() : 0, bytes.size());
    held_.insert(held_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(moved));
    bytes = bytes.subspan(moved);
    const std::size_t taken = take(held_, now);
    if (phase_ == phase::ended) break;
    // Erased only after take has returned, since the spans it hands on point into held_. What
    // remains is the start of the next item, and once held_ is empty the loop reads straight from
    // the caller's bytes again.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken));
    // A full hold always makes a login or a reply, so this ends; the check keeps it so.
    if (taken == 0 && moved == 0) break;
  }
  if (phase_ == phase::ended) return;
  if (logged_in_ && held_.capacity() > plan().longest_reply) {
    // The room of a long login is given back: a device then holds at most one reply.
    std::vector<std::uint8_t> smaller;
    // The larger of the two sizes is reserved, so the bytes still held fit even if they exceed a
    // reply. After the swap the old, bigger buffer is freed with the local.
    smaller.reserve(std::max(held_.size(), plan().longest_reply));
    smaller.assign(held_.begin(), held_.end());
    held_.swap(smaller);
  }
  // Runs after the bytes are parsed, so an answer in this receive is counted before timeouts are
  // judged, and the slot it frees can be refilled at once. It also sends the first polls right
  // after a login.
  advance(now);
}

void poll_session::hold(std::span<const std::uint8_t> rest) {
  if (phase_ == phase::ended || rest.empty()) return;
  // Reserving the full limit at once lets later receives append without moving the buffer.
  held_.reserve(hold_limit());
  held_.insert(held_.end(), rest.begin(), rest.end());
}

// Returns how many bytes were used up; a handler's 0 means that it needs more input. phase_ is
// looked at for each item, so replies or heartbeats that follow the login in the same receive are
// already read as such.
std::size_t poll_session::take(std::span<const std::uint8_t> stream, poll_clock::time_point now) {
  std::size_t taken = 0;
  while (taken < stream.size() && phase_ != phase::ended) {
    const auto rest = stream.subspan(taken);
    const std::size_t used = phase_ == phase::login ? take_login(rest, now) : take_reply(rest, now);
    if (used == 0) break;
    taken += used;
  }
  return taken;
}

// Returns 0 while the login is incomplete and its length once accepted, leaving the bytes behind
// it to take. A refusal ends the session and uses up the whole stream, so nothing after it is
// read.
std::size_t poll_session::take_login(std::span<const std::uint8_t> stream,
                                     poll_clock::time_point now) {
  const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
  const link::device_login login = link::read_login(text);
  switch (login.status) {
    case link::login_status::incomplete:
      return 0;
    case link::login_status::malformed:
      refuse("refused: malformed login (" + std::to_string(stream.size()) + " bytes)");
      return stream.size();
    case link::login_status::too_long:
      refuse("refused: login longer than " + std::to_string(link::max_login_length) + " bytes");
      return stream.size();
    case link::login_status::complete:
      break;
  }
  // Without a code in the plan, a login with any code is accepted.
  if (plan().code && !link::codes_match(login.code, *plan().code)) {
    refuse("refused: wrong authentication code");
    return stream.size();
  }
  std::string name;
  append_printable(name, login.product);
  // Measured after append_printable, whose output may differ in length from the product: tell cuts
  // name_ at this position.
  product_length_ = static_cast<std::uint32_t>(name.size());
  name += " (";
  name += name_;
  name += ')';
  name_.swap(name);
  // phase_ and logged_in_ change only after name_ has its new form, and before the login is told,
  // so the observer gets the product and the peer apart.
  phase_ = phase::polling;
  logged_in_ = true;
  next_due_.clear();
  for (const poll_step& step : plan().steps) {
    // One due time per step, in plan order. Without the spread, the steps are all due at once.
    next_due_.push_back(plan().spread_first_poll ? first_poll_time(now, step.interval, share_.draws)
                                                 : now);
  }
  // One slot for each request that may be in flight. The ring arithmetic divides by this size, so
  // in_flight must be at least 1.
  sent_.resize(static_cast<std::size_t>(plan().in_flight));
  if (plan().framing == link::framing::tcp) request_out_.reserve(modbus::max_mbap_frame_length);
  ++share_.stats.devices_seen;
  if (share_.observer != nullptr) {
    // The observer gets this prepared text rather than the received bytes. The string must live
    // until tell returns, because the span points into it.
    const std::string shown = link::redacted_login_text(login.product, login.code, login.parser);
    tell(poll_event::login,
         std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
  }
  if (!plan().quiet) {
    std::string& line = start_line();
    line += "logged in, product ";
    append_printable(line, login.product);
    line += ", parser ";
    append_printable(line, login.parser);
    finish_line();
  }
  return login.length;
}

std::size_t poll_session::take_reply(std::span<const std::uint8_t> stream,
                                     poll_clock::time_point now) {
  if (plan().framing == link::framing::tcp) return take_mbap_reply(stream, now);
  // RTU answers carry no id, so they are judged against the oldest request. With none outstanding,
  // the first step's request merely fills the parameter, so that a heartbeat can still be
  // recognised.
  const link::reply reply = link::read_reply(
      outstanding_ > 0 ? oldest_step().request : plan().steps.front().request, stream);
  // With nothing outstanding, only a heartbeat or the beginning of one is acceptable. A beginning
  // is not reported here but waits for its remaining bytes.
  if (outstanding_ == 0 && reply.kind != link::reply_kind::heartbeat &&
      !link::is_heartbeat_prefix(stream)) {
    unexpected(stream);
    return stream.size();
  }
  if (reply.kind == link::reply_kind::incomplete) return 0;
  if (reply.kind == link::reply_kind::heartbeat) {
    heartbeat(now);
  } else {
    answered(reply.status, stream.first(reply.length), now);
  }
  return reply.length;
}

// A heartbeat may come between the frames: its start cannot be a frame's, whose protocol id is 0.
std::size_t poll_session::take_mbap_reply(std::span<const std::uint8_t> stream,
                                          poll_clock::time_point now) {
  if (link::starts_with_heartbeat(stream)) {
    heartbeat(now);
    return link::heartbeat_text.size();
  }
  if (link::is_heartbeat_prefix(stream)) return 0;
  if (outstanding_ == 0) {
    unexpected(stream);
    return stream.size();
  }
  const modbus::mbap_frame frame = modbus::mbap(stream);
  if (frame.state == modbus::mbap_state::bad_length) {
    // The length can't be relied on to find the next frame, so the connection is given up.
    // fail_poll ends no poll; close then counts the outstanding ones as closed.
    fail_poll(poll_error::bad_frame, stream.first(frame.length));
    close("closed: a Modbus TCP header with a length of " + std::to_string(frame.header.length) +
          ", after which no frame can be found");
    return stream.size();
  }
  // Either the length is not known yet or the frame has not fully arrived; the bytes are held
  // until more come.
  if (frame.length == 0 || stream.size() < frame.length) return 0;
  const auto whole = stream.first(frame.length);
  if (frame.state == modbus::mbap_state::wrong_protocol) {
    // The frame's end is known, so just this frame is skipped. The outstanding polls keep waiting
    // for their answers.
    fail_poll(poll_error::bad_frame, whole);
    return frame.length;
  }
  // An answer is matched to its request by its id only, never by its place in the stream.
  if (!bring_forward(frame.header.transaction)) {
    // This also catches an answer whose poll was given up earlier. It ends none of the polls still
    // outstanding.
    fail_poll(poll_error::wrong_transaction, whole);
    return frame.length;
  }
  // The length field counts the unit and the function with its data; the RTU form needs two more
  // bytes for the CRC. The conversion lets both framings share read_answer.
  std::array<std::uint8_t, modbus::max_mbap_length_field + 2> rtu{};
  const auto answer = std::span(rtu).first(modbus::rtu_of_mbap(whole, rtu));
  const modbus::answer read = modbus::read_answer(oldest_step().request, answer);
  // The frame's length must be the answer's: one longer or shorter has a wrong byte count.
  const bool fits =
      read.status != modbus::answer_status::incomplete && read.length == answer.size();
  // Values are read from the RTU form, while errors and the observer show the frame as it came
  // over the wire.
  answered(fits ? read.status : modbus::answer_status::bad_byte_count, answer, now, whole);
  return frame.length;
}

// Moves the matching request to the front of the ring, so that the oldest_ helpers and end_poll
// then act on it. Returns false, with the ring untouched, when no outstanding request has the id.
bool poll_session::bring_forward(std::uint16_t transaction) {
  const std::size_t ring = sent_.size();
  for (std::size_t k = 0; k < outstanding_; ++k) {
    if (sent_[(first_ + k) % ring].transaction != transaction) continue;
    const sent_request matched = sent_[(first_ + k) % ring];
    // Shifting keeps the other requests in order of age, on which the timeout check in advance
    // relies. With ids 7, 8, 9 and an answer to 9, the ring becomes 9, 7, 8, and end_poll leaves
    // 7, 8.
    for (std::size_t m = k; m > 0; --m) sent_[(first_ + m) % ring] = sent_[(first_ + m - 1) % ring];
    sent_[first_] = matched;
    return true;
  }
  return false;
}

// In TCP framing the span points into request_out_ and holds until the next call, so it must be
// sent and shown before another request is built. The new id is written into sent for
// bring_forward to find.
std::span<const std::uint8_t> poll_session::request_of(const poll_step& step, sent_request& sent) {
  if (plan().framing == link::framing::rtu) return step.request_bytes;
  sent.transaction = ++next_transaction_;
  request_out_.clear();
  modbus::append_mbap_of_rtu(request_out_, sent.transaction, step.request_bytes);
  return request_out_;
}

void poll_session::heartbeat(poll_clock::time_point now) {
  // The figures and the observer get every heartbeat; the limit below concerns log lines alone.
  // With heartbeats at 0, 0.2, 0.4 and 1.1 s, the first is logged, two are hidden, and the last
  // reads "heartbeat (2 not shown)". A heartbeat does not reset unanswered_in_a_row_.
  ++share_.stats.heartbeats;
  tell(poll_event::heartbeat, link::heartbeat_bytes());
  // A device may send heartbeats as fast as it likes; the log shows about one a second of them.
  if (heartbeat_shown_once_ && now - heartbeat_shown_ < heartbeat_shown_every) {
    ++heartbeats_hidden_;
    ++share_.stats.heartbeats_not_shown;
    return;
  }
  heartbeat_shown_once_ = true;
  heartbeat_shown_ = now;
  if (!plan().quiet) {
    std::string& line = start_line();
    line += "heartbeat";
    if (heartbeats_hidden_ > 0) {
      line += " (";
      line += std::to_string(heartbeats_hidden_);
      line += " not shown)";
    }
    finish_line();
  }
  heartbeats_hidden_ = 0;
}

// Settles the oldest poll, so a TCP answer must have been brought forward before. status must not
// be incomplete, for which the error table has no entry. wire is what is shown, and defaults to
// frame.
void poll_session::answered(modbus::answer_status status, std::span<const std::uint8_t> frame,
                            poll_clock::time_point now, std::span<const std::uint8_t> wire) {
  if (wire.empty()) wire = frame;
  // Even a wrong answer proves that the device responds, so it clears both counts that can lead to
  // a close.
  unanswered_in_a_row_ = 0;
  unexpected_bytes_ = 0;
  if (status != modbus::answer_status::good) {
    // Indexed by the distance of status from exception, so the entries must follow the order of
    // answer_status. The assertion checks their number, not their order.
    static constexpr poll_error errors[] = {poll_error::exception, poll_error::wrong_unit,
                                            poll_error::wrong_function, poll_error::bad_byte_count,
                                            poll_error::bad_crc};
    constexpr auto first_error = static_cast<std::size_t>(modbus::answer_status::exception);
    static_assert(std::size(errors) ==
                  static_cast<std::size_t>(modbus::answer_status::bad_crc) - first_error + 1);
    fail_poll(errors[static_cast<std::size_t>(status) - first_error], wire);
    if (step_stats* figures = oldest_step_figures()) ++figures->errors;
    end_poll();
    return;
  }
  const auto round_trip = now - oldest_sent();
  // A negative duration would turn into a huge unsigned value, hence the floor of 0. Late answers
  // enter the round trips too, though they count as errors.
  share_.stats.round_trips.record(static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::nanoseconds(round_trip).count())));
  // An answer that took exactly the timeout is still good.
  const bool late = round_trip > plan().timeout;
  tell(poll_event::answer, wire, late ? "late" : "good");
  if (late) {
    share_.stats.count(poll_error::late);
  } else {
    ++share_.stats.good;
  }
  if (step_stats* figures = oldest_step_figures()) {
    figures->round_trips.record(static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::nanoseconds(round_trip).count())));
    ++(late ? figures->errors : figures->good);
  }
  if (!plan().quiet) {
    const poll_step& step = oldest_step();
    std::string& line = start_line();
    if (plan().from_file) {
      line += step.name;
      line += ": ";
    }
    if (late) line += "late: ";
    if (!step.write_values.empty()) line += "wrote ";
    line += function_name(step.function);
    line += ' ';
    line += std::to_string(step.address);
    line += '-';
    // The last address is inclusive: address 100 with a count of 4 prints as 100-103.
    line += std::to_string(step.address + step.count - 1);
    line += ':';
    // The answer to a write does not carry the values, so those of the step are printed. With 20
    // values, 16 are shown, followed by "... (4 more)".
    const std::size_t values = step.count;
    for (std::size_t k = 0; k < std::min(values, shown_values); ++k) {
      line += ' ';
      line +=
          std::to_string(step.write_values.empty() ? modbus::answer_value(step.request, frame, k)
                                                   : step.write_values[k]);
    }
    if (values > shown_values) {
      line += " ... (";
      line += std::to_string(values - shown_values);
      line += " more)";
    }
    char time[48];
    std::snprintf(time, sizeof time, " in %.3f ms",
                  std::chrono::duration<double, std::milli>(round_trip).count());
    line += time;
    finish_line();
  }
  // Comes last, because the figures and the step printed above are found through the slot it
  // releases.
  end_poll();
}

// Adds up stray bytes since the last answer and closes once they exceed the longest reply. If that
// is 25, strays of 20 and then 10 bytes make 30, and the second closes the session.
void poll_session::unexpected(std::span<const std::uint8_t> bytes) {
  fail_poll(poll_error::unexpected, bytes);
  unexpected_bytes_ += bytes.size();
  if (unexpected_bytes_ > plan().longest_reply) {
    close("closed: more input than an answer can be (" + std::to_string(unexpected_bytes_) +
          " bytes since the last answer)");
  }
}

// Records an error without ending a poll. A caller that settles a request must call end_poll
// itself, while stray or unmatched input leaves the requests outstanding.
void poll_session::fail_poll(poll_error error, std::span<const std::uint8_t> shown) {
  share_.stats.count(error);
  tell(poll_event::error, shown, poll_error_name(error));
  if (plan().quiet) return;
  std::string& line = start_line();
  line += poll_error_name(error);
  if (!shown.empty()) {
    line += ": ";
    append_hex_of(line, shown);
  }
  finish_line();
}

// Needs at least one outstanding request: outstanding_ is unsigned and would wrap below zero.
void poll_session::end_poll() {
  first_ = (first_ + 1) % sent_.size();
  --outstanding_;
}

// Null when no figures are kept per step. Call it before end_poll, which moves first_ to another
// request.
step_stats* poll_session::oldest_step_figures() {
  return share_.stats.steps.empty() ? nullptr : &share_.stats.steps[sent_[first_].step];
}

// On equal due times min_element returns the first, so ties go in plan order.
std::size_t poll_session::next_step() const {
  return static_cast<std::size_t>(std::min_element(next_due_.begin(), next_due_.end()) -
                                  next_due_.begin());
}

void poll_session::unanswered() {
  if (held_.empty() || link::is_heartbeat_prefix(held_)) {
    // The start of a heartbeat stays: dropped, it would leave the rest to be read as garbage.
    fail_poll(poll_error::no_answer, {});
  } else {
    // These bytes belong to the answer being given up; kept, they would be read as the start of
    // the next one.
    fail_poll(poll_error::short_answer, held_);
    held_.clear();
  }
  if (step_stats* figures = oldest_step_figures()) ++figures->errors;
  end_poll();
  ++unanswered_in_a_row_;
  // A drop_after of 0 never drops. If the plan's polls are done, the session is left to advance,
  // which closes it as completed rather than dropped.
  if (plan().drop_after > 0 && unanswered_in_a_row_ >= plan().drop_after && !polls_done()) {
    ++share_.stats.devices_dropped;
    close("dropped after " + std::to_string(unanswered_in_a_row_) + " unanswered polls");
  }
}

void poll_session::time_passed(poll_clock::time_point now) {
  advance(now);
}

// The order matters: old requests are given up first, which frees slots and may finish the plan or
// end the session; then come completion and stopping, and only after those are new requests sent.
void poll_session::advance(poll_clock::time_point now) {
  if (phase_ == phase::login) {
    if (now >= login_deadline_) {
      refuse(
          "refused: no login within " +
          std::to_string(std::chrono::duration_cast<milliseconds>(plan().login_timeout).count()) +
          " ms");
    }
    return;
  }
  if (phase_ != phase::polling) return;
  // An answer past its timeout may still come until the step's next poll would be due; it counts
  // late.
  while (outstanding_ > 0) {
    // With a timeout of 1000 ms and an interval of 5000 ms, a poll sent at 0 is given up at 6000,
    // and an answer at 3000 counts as late. While stopping there is no such grace, and it is given
    // up at 1000.
    const auto window = stopping_ ? poll_clock::duration::zero() : oldest_step().interval;
    const auto deadline = oldest_sent() + plan().timeout;
    if (now < deadline + window) break;
    unanswered();
    if (phase_ == phase::ended) return;
  }
  if (polls_done()) {
    close(std::to_string(polls_sent_) + " polls done");
    return;
  }
  if (stopping_) {
    if (outstanding_ == 0) end_quietly();
    return;
  }
  while (has_room_for_a_poll()) {
    const std::size_t k = next_step();
    if (now < next_due_[k]) break;
    const poll_step& step = plan().steps[k];
    sent_request& sent = sent_[(first_ + outstanding_) % sent_.size()];
    // Fills the slot before request_of adds the transaction id; the other way round, this
    // assignment would erase the id.
    sent = {now, static_cast<std::uint32_t>(k)};
    const auto request = request_of(step, sent);
    // outstanding_ grows only after a successful send, so close does not count the failed request
    // among the lost polls.
    if (!link_.send(request)) {
      close("link failed");
      return;
    }
    ++polls_sent_;
    ++share_.stats.requests;
    if (!share_.stats.steps.empty()) ++share_.stats.steps[k].requests;
    share_.stats.bytes_out += static_cast<long>(request.size());
    // An RTU poll is shown as the echo its answer must be, as it always was.
    tell(poll_event::request, plan().framing == link::framing::rtu
                                  ? std::span<const std::uint8_t>(step.request)
                                  : request);
    ++outstanding_;
    if (step.interval > poll_clock::duration::zero()) {
      // Computed from the previous due time rather than from now, so a delayed send does not shift
      // the later ones.
      next_due_[k] = next_poll_time(next_due_[k], now, step.interval);
    }
  }
}

// Must agree with advance: a wake later than advance could act would delay a timeout or a poll.
// time_point::max() means that no wake is needed.
poll_clock::time_point poll_session::next_wake(poll_clock::time_point now) const {
  if (phase_ == phase::login) return login_deadline_;
  if (phase_ != phase::polling) return poll_clock::time_point::max();
  poll_clock::time_point wake = poll_clock::time_point::max();
  if (outstanding_ > 0) {
    const auto deadline = oldest_sent() + plan().timeout;
    // With a poll sent at 0, a timeout of 1000 ms and an interval of 5000 ms, this gives 1000 at
    // first and 6000 once the deadline is reached.
    wake = now < deadline || stopping_ ? deadline : deadline + oldest_step().interval;
  }
  if (has_room_for_a_poll()) wake = std::min(wake, next_due_[next_step()]);
  return wake;
}

// Does nothing once the session has ended, so a connection that the session itself gave up is not
// counted a second time.
void poll_session::link_closed(bool failed) {
  if (phase_ == phase::login) {
    refuse(failed ? "link failed" : "left");
  } else if (phase_ == phase::polling) {
    close(failed ? "link failed" : "left");
  }
}

// A device that has not logged in ends here without counting as refused. One that is polling gets
// no new requests and ends when the outstanding ones are answered or time out, at once if there
// are none.
void poll_session::stop(poll_clock::time_point now) {
  if (phase_ == phase::login) {
    tell(poll_event::close, {}, "stopped");
    phase_ = phase::ended;
    return;
  }
  stopping_ = true;
  advance(now);
}

void poll_session::abandon() {
  // Polls cut short here count as abandoned, not as errors, and must be added before outstanding_
  // is cleared.
  if (phase_ == phase::polling) share_.stats.abandoned += static_cast<long>(outstanding_);
  if (phase_ != phase::ended) tell(poll_event::close, {}, "abandoned");
  outstanding_ = 0;
  if (phase_ == phase::polling) show_hidden_heartbeats();
  phase_ = phase::ended;
}

// For connections that end before a login is accepted: they count as refused, not among the failed
// devices.
void poll_session::refuse(std::string_view why) {
  ++share_.stats.logins_refused;
  tell(poll_event::close, {}, why);
  if (!plan().quiet) {
    start_line() += why;
    finish_line();
  }
  phase_ = phase::ended;
}

// Ends a logged-in session and counts the device as completed or failed. In the latter case each
// outstanding poll counts as closed, in the totals and in its step's figures: three in flight when
// the link fails add three errors.
void poll_session::close(std::string_view why) {
  show_hidden_heartbeats();
  tell(poll_event::close, {}, why);
  if (!plan().quiet) {
    start_line() += why;
    finish_line();
  }
  if (polls_done()) {
    ++share_.stats.devices_completed;
  } else {
    ++share_.stats.devices_failed;
    share_.stats.errors[static_cast<std::size_t>(poll_error::closed)] +=
        static_cast<long>(outstanding_);
    for (std::size_t k = 0; k < outstanding_ && !share_.stats.steps.empty(); ++k) {
      ++share_.stats.steps[sent_[(first_ + k) % sent_.size()].step].errors;
    }
  }
  outstanding_ = 0;
  phase_ = phase::ended;
}

// A session stopped on request counts neither as completed nor as failed, and its end is told to
// the observer but not logged.
void poll_session::end_quietly() {
  show_hidden_heartbeats();
  tell(poll_event::close, {}, "stopped");
  phase_ = phase::ended;
}

// Reports the heartbeats hidden since the last one logged, which would otherwise go unmentioned
// when the session ends.
void poll_session::show_hidden_heartbeats() {
  if (heartbeats_hidden_ == 0 || plan().quiet) return;
  std::string& line = start_line();
  line += std::to_string(heartbeats_hidden_);
  line += heartbeats_hidden_ == 1 ? " heartbeat not shown" : " heartbeats not shown";
  finish_line();
  heartbeats_hidden_ = 0;
}

// Hands out the one buffer in share_, emptied, so a line must be finished before the next is
// started.
std::string& poll_session::start_line() {
  std::string& line = share_.line;
  line.clear();
  line += name_;
  line += ": ";
  return line;
}

void poll_session::finish_line() {
  share_.log.write_line(share_.line);
}

// Cuts name_ back into its parts. For "ABC (p1)" product_length_ is 3, so the product is "ABC" and
// the peer is the 8 - 3 - 3 = 2 characters from position 5, "p1". Before the login the product is
// empty.
void poll_session::tell(poll_event event, std::span<const std::uint8_t> bytes,
                        std::string_view detail) {
  if (share_.observer == nullptr) return;
  const std::string_view name = name_;
  // name_ is the peer before the login, and "product (peer)" after it.
  const std::string_view peer =
      logged_in_ ? name.substr(product_length_ + 2, name.size() - product_length_ - 3) : name;
  share_.observer->observe(peer, name.substr(0, logged_in_ ? product_length_ : 0), event, bytes,
                           detail);
}

}  // namespace rtusim::rtupoll
