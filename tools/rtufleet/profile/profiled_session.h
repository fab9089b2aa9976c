#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/frame_observer.h"
#include "driver/session.h"
#include "link/request_gathering.h"
#include "tools/rtufleet/profile/register_map.h"
#include "tools/rtufleet/timed_output.h"

namespace rtusim::profile {

// The device's clock, which the models read: seconds since the device began. A test sets it.
class model_clock {
 public:
  virtual double seconds() = 0;

 protected:
  ~model_clock() = default;
};

// What the gateway puts on the link besides the answers, and how the answers come off the serial
// line.
struct gateway_texts {
  std::vector<std::uint8_t> heartbeat;
  std::vector<std::uint8_t> before_each_answer;  // the registration, when it goes before each one
  std::optional<serial_line> serial;             // the answers' timing; none: at once, whole
};

// Where a profiled device's bytes go: the heartbeat and the registration at once, an answer
// through the device, which shapes it as its link does (its faults, then the serial line's timing:
// none, at once and whole).
class answer_sink : public link_sink {
 public:
  virtual bool send_answer(std::span<const std::uint8_t> answer,
                           const std::optional<serial_line>& serial) = 0;

 protected:
  ~answer_sink() = default;
};

// One link of a profiled device, with no I/O of its own, driven as a device_session is: bytes
// received, a receive timeout, the link closed or failed; it answers through the sinks and traces
// as rtusim does. Requests are gathered by their function's length, so writes of many registers
// may come split or merged as reads do. The device's registers live in its state, which outlasts
// the link.
class profiled_session {
 public:
  profiled_session(console_sink& console, answer_sink& link, device_state& device,
                   model_clock& clock, const gateway_texts& texts);

  // Every whole request among the bytes is answered in order (each at the clock's time when it is
  // complete), or traced as an error command when the device stays silent.
  void received(std::span<const std::uint8_t> bytes);

  // The link was idle for the heartbeat time: the heartbeat goes out, unless the start of a
  // request is held, which ends the link.
  void receive_timed_out();

  // A heartbeat on a fixed period, whatever the link did meanwhile.
  void heartbeat_due();

  void link_closed();
  void link_failed(int error);

  // Every frame from now on is told to the observer too, as device_session tells it; null tells
  // none.
  void observe(frame_observer* observer) { observer_ = observer; }

  bool ended() const { return ended_; }
  const session_counts& counts() const { return counts_; }

 private:
  void answer(std::span<const std::uint8_t> request, bool whole);
  void send_heartbeat();

  console_sink& console_;
  answer_sink& link_;
  device_state& device_;
  model_clock& clock_;
  const gateway_texts& texts_;
  link::request_gatherer pending_;
  session_counts counts_;
  frame_observer* observer_ = nullptr;
  bool ended_ = false;
};

}  // namespace rtusim::profile
