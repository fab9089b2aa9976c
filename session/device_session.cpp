#include "session/device_session.h"

#include <algorithm>
#include <array>

#include "modbus/mbap.h"

namespace rtusim::session {

device_session::device_session(const session_settings& settings, answer_source& answers,
                               time_point now)
    : settings_(settings),
      answers_(answers),
      pending_(settings.framing == link::framing::tcp
                   ? decltype(pending_)(std::in_place_type<link::mbap_gatherer>)
                   : decltype(pending_)(std::in_place_type<link::request_gatherer>)),
      last_data_(now),
      last_activity_(now),
      last_beat_(now) {}

void device_session::received(std::span<const std::uint8_t> bytes, time_point now,
                              session_output& out) {
  // The body runs once even for an empty span, which therefore still counts as data on a live
  // session.
  do {
    bytes = bytes.subspan(received_one(bytes, now, out));
  } while (!bytes.empty());
}

std::size_t device_session::received_one(std::span<const std::uint8_t> bytes, time_point now,
                                         session_output& out) {
  if (ended_) return bytes.size();
  last_data_ = last_activity_ = now;
  if (settings_.framing == link::framing::tcp) return received_mbap(bytes, now, out);
  std::span<const std::uint8_t> rest = bytes;
  std::span<const std::uint8_t> request;
  const link::gathered taken =
      link::take_request(std::get<link::request_gatherer>(pending_), rest, request);
  if (taken != link::gathered::more_needed) {
    answer(request, taken == link::gathered::request, now, out);
  }
  return bytes.size() - rest.size();
}

// A frame with a wrong protocol id is passed over and traced as an error command; one whose length
// is out of range ends the link, since the frames after it cannot be found.
std::size_t device_session::received_mbap(std::span<const std::uint8_t> bytes, time_point now,
                                          session_output& out) {
  std::span<const std::uint8_t> rest = bytes;
  std::span<const std::uint8_t> frame;
  const link::mbap_gathered taken =
      link::take_mbap_request(std::get<link::mbap_gatherer>(pending_), rest, frame);
  if (taken != link::mbap_gathered::more_needed) {
    answer(frame, taken == link::mbap_gathered::request, now, out);
  }
  if (taken == link::mbap_gathered::lost) end(end_cause::lost_step, out);
  return bytes.size() - rest.size();
}

void device_session::append_answer(std::span<const std::uint8_t> request, time_point now,
                                   std::vector<std::uint8_t>& into) {
  if (settings_.framing == link::framing::rtu) {
    answers_.append_answer(request, now, into);
    return;
  }
  std::array<std::uint8_t, modbus::max_mbap_length_field + 2> rtu{};
  const std::size_t length = modbus::rtu_of_mbap(request, rtu);
  const std::size_t start = into.size();
  answers_.append_answer(std::span(rtu).first(length), now, into);
  // The RTU answer is moved aside and goes back under the request's transaction id.
  std::array<std::uint8_t, modbus::max_mbap_frame_length + 2> answer{};
  const std::size_t answered = std::min(into.size() - start, answer.size());
  std::copy_n(into.begin() + static_cast<std::ptrdiff_t>(start), answered, answer.begin());
  into.resize(start);
  modbus::append_mbap_of_rtu(into, modbus::mbap(request).header.transaction,
                             std::span(answer).first(answered));
}

std::span<const std::uint8_t> device_session::held() const {
  return std::visit([](const auto& gatherer) { return link::held_bytes(gatherer); }, pending_);
}

void device_session::answer(std::span<const std::uint8_t> request, bool whole, time_point now,
                            session_output& out) {
  const byte_range asked = out.keep(request);
  out.steps.emplace_back(frame_step{frame_event::request, asked});
  const std::size_t start = out.bytes.size();
  if (whole) append_answer(request, now, out.bytes);
  const byte_range answered{static_cast<std::uint32_t>(start),
                            static_cast<std::uint32_t>(out.bytes.size() - start)};
  if (answered.size == 0) {
    out.steps.emplace_back(trace_step{trace_kind::error_command, asked, {}});
    out.steps.emplace_back(frame_step{frame_event::error_command, asked});
    return;
  }
  // The trace comes first, so that it is on the console even when the send then fails.
  out.steps.emplace_back(trace_step{trace_kind::answer, asked, answered});
  out.steps.emplace_back(frame_step{frame_event::answer, answered});
  if (!settings_.before_each_answer.empty()) {
    out.steps.emplace_back(
        send_step{send_kind::registration, out.keep(settings_.before_each_answer)});
  }
  out.steps.emplace_back(send_step{send_kind::answer, answered});
}

void device_session::time_passed(time_point now, session_output& out) {
  if (ended_) return;
  if (settings_.restart_after && now >= last_data_ + *settings_.restart_after) {
    out.steps.emplace_back(
        trace_step{trace_kind::no_data, {}, {}, settings_.restart_after->count()});
    end(end_cause::no_data, out);
    return;
  }
  if (settings_.heartbeat.empty()) return;
  const auto period = settings_.heartbeat_period;
  if (settings_.fixed_heartbeat) {
    if (now < last_beat_ + period) return;
    // One beat a call: a driver that woke late is due again at once and catches up.
    last_beat_ += period;
    send_heartbeat(out);
    return;
  }
  if (now < last_activity_ + period) return;
  if (const auto start = held(); !start.empty()) {
    out.steps.emplace_back(trace_step{trace_kind::incomplete_request, out.keep(start), {}});
    end(end_cause::incomplete_request, out);
    return;
  }
  last_activity_ = now;
  send_heartbeat(out);
}

void device_session::send_heartbeat(session_output& out) {
  const byte_range beat = out.keep(settings_.heartbeat);
  out.steps.emplace_back(frame_step{frame_event::heartbeat, beat});
  out.steps.emplace_back(send_step{send_kind::heartbeat, beat});
  out.steps.emplace_back(trace_step{trace_kind::heartbeat, beat, {}});
}

void device_session::link_closed(session_output& out) {
  if (ended_) return;
  out.steps.emplace_back(trace_step{trace_kind::closed, {}, {}});
  out.steps.emplace_back(trace_step{trace_kind::receive_failed, {}, {}, 0});
  end(end_cause::closed, out);
}

void device_session::link_failed(int error, session_output& out) {
  if (ended_) return;
  out.steps.emplace_back(trace_step{trace_kind::receive_failed, {}, {}, error});
  end(end_cause::failed, out);
}

// Callers check ended_ first, which keeps it to one end step a session.
void device_session::end(end_cause cause, session_output& out) {
  out.steps.emplace_back(end_step{cause});
  ended_ = true;
}

time_point device_session::next_wake() const {
  if (ended_) return time_point::max();
  const auto period = settings_.heartbeat_period;
  time_point due = settings_.heartbeat.empty() ? time_point::max()
                   : settings_.fixed_heartbeat ? last_beat_ + period
                                               : last_activity_ + period;
  if (settings_.restart_after) due = std::min(due, last_data_ + *settings_.restart_after);
  return due;
}

}  // namespace rtusim::session
