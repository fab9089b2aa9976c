/*
 * Drives one link's exchange: received bytes are gathered into requests, each is answered from the
 * device state, and the outcome is traced to the console, counted and told to the observer. Bytes
 * of an unfinished request stay in pending_ between calls, where a receive timeout finds them.
 * Once ended_ is set by a failed send, a stale partial request or a lost link, the later events do
 * nothing.
 */
#include "tools/rtufleet/profile/profiled_session.h"

#include <algorithm>

#include "modbus/hex.h"
#include "tools/rtufleet/profile/answers.h"

namespace rtusim::profile {

namespace {

// True for an empty span too, so an empty heartbeat is traced as empty text.
bool printable(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; });
}

}  // namespace

// All five arguments are kept by reference and must outlive the session.
profiled_session::profiled_session(console_sink& console, answer_sink& link, device_state& device,
                                   model_clock& clock, const gateway_texts& texts)
    : console_(console), link_(link), device_(device), clock_(clock), texts_(texts) {}

void profiled_session::received(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> request;
  while (!ended_) {
    const link::gathered taken = link::take_request(pending_, bytes, request);
    if (taken == link::gathered::more_needed) return;
    // Gathered bytes that are not a whole request still go to answer, which then skips the device
    // and treats them like a request it left unanswered.
    answer(request, taken == link::gathered::request);
  }
}

void profiled_session::answer(std::span<const std::uint8_t> request, bool whole) {
  const std::vector<std::uint8_t> response =
      whole ? answer_request(device_, request, clock_.seconds()) : std::vector<std::uint8_t>{};
  std::string trace;
  if (observer_ != nullptr) observer_->frame(frame_event::request, request);
  if (response.empty()) {
    trace = "error cmd:";
    modbus::append_hex(trace, request.data(), request.size());
    console_.print(trace + "\n");
    ++counts_.unanswered;
    // The observer gets the same bytes twice, first as a request and then as an error command.
    if (observer_ != nullptr) observer_->frame(frame_event::error_command, request);
    return;
  }
  // Counting and tracing come before the send, so an answer whose send fails is still counted.
  ++counts_.answers;
  trace = "cmd:";
  modbus::append_hex(trace, request.data(), request.size());
  trace += "\nresp:";
  modbus::append_hex(trace, response.data(), response.size());
  console_.print(trace + "\n\n");
  if (observer_ != nullptr) observer_->frame(frame_event::answer, response);
  // If the registration cannot be sent, the session ends here and the answer is not tried.
  if (!texts_.before_each_answer.empty() && !link_.send(texts_.before_each_answer)) {
    ended_ = true;
    return;
  }
  if (!link_.send_answer(response, texts_.serial)) ended_ = true;
}

void profiled_session::receive_timed_out() {
  if (ended_) return;
  if (const auto held = link::held_bytes(pending_); !held.empty()) {
    std::string trace = "incomplete request:";
    modbus::append_hex(trace, held.data(), held.size());
    console_.print(trace + "\n");
    ended_ = true;
    return;
  }
  send_heartbeat();
}

// Unlike a receive timeout, this leaves a partly gathered request in place and the link open.
void profiled_session::heartbeat_due() {
  if (!ended_) send_heartbeat();
}

void profiled_session::send_heartbeat() {
  // A heartbeat that cannot be sent is not noticed here: the next receive shows the broken link.
  if (observer_ != nullptr) observer_->frame(frame_event::heartbeat, texts_.heartbeat);
  link_.send(texts_.heartbeat);
  ++counts_.heartbeats;
  const auto& beat = texts_.heartbeat;
  std::string trace = "heartbeat: ";
  if (printable(beat)) {
    trace.append(beat.begin(), beat.end());
  } else {
    modbus::append_hex(trace, beat.data(), beat.size());
  }
  console_.print(trace + "\n");
}

void profiled_session::link_closed() {
  if (ended_) return;
  console_.print("connection closed by server.\n");
  // ended_ must still be false here, or link_failed would return before printing its own line,
  // with err = 0, and ending the session.
  link_failed(0);
}

void profiled_session::link_failed(int error) {
  if (ended_) return;
  console_.print("receive data from server failed, ret = -1, err = " + std::to_string(error));
  ended_ = true;
}

}  // namespace rtusim::profile
