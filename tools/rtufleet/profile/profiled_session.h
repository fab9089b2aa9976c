#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/console.h"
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

// Where a profiled device's bytes go: at once, or an answer in pieces, each after a pause.
class piece_sink : public link_sink {
 public:
  virtual bool send_pieces(std::vector<fleet::timed_piece> pieces) = 0;

 protected:
  ~piece_sink() = default;
};

// One link of a profiled device, with no I/O of its own, driven as a device_session is: bytes
// received, a receive timeout, the link closed or failed; it answers through the sinks and traces
// as rtusim does. Requests are gathered by their function's length, so writes of many registers
// may come split or merged as reads do. The device's registers live in its state, which outlasts
// the link.
class profiled_session {
 public:
  profiled_session(console_sink& console, piece_sink& link, device_state& device,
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

  bool ended() const { return ended_; }
  const session_counts& counts() const { return counts_; }

 private:
  void answer(std::span<const std::uint8_t> request);
  void send_heartbeat();

  console_sink& console_;
  piece_sink& link_;
  device_state& device_;
  model_clock& clock_;
  const gateway_texts& texts_;
  link::sized_request_gatherer pending_;
  session_counts counts_;
  bool ended_ = false;
};

}  // namespace rtusim::profile
