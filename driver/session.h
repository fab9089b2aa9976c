#pragma once

#include <cstdint>
#include <span>

#include "driver/console.h"
#include "driver/frame_observer.h"
#include "link/request_gathering.h"
#include "modbus/random.h"
#include "modbus/responder.h"

namespace rtusim {

// Where a device's bytes for the server go. send takes them in order after the trace printed
// before; false when the link can take no more, which ends the device's run.
class link_sink {
 public:
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~link_sink() = default;
};

// One device after its login, with no I/O of its own: a driver hands it what happened on the link,
// and it answers through the two sinks it was given, tracing each answer before its bytes go out.
// It holds the start of a request that is not complete yet and its own generator, so a driver of
// many devices keeps one small session per device.
// What a session has done since it began, for a driver that keeps figures.
struct session_counts {
  std::uint32_t answers = 0;
  std::uint32_t unanswered = 0;  // traced as error commands
  std::uint32_t heartbeats = 0;
};

class device_session {
 public:
  device_session(console_sink& console, link_sink& link, unsigned seed,
                 modbus::value_fill fill = modbus::fill_random_pairs);

  // Bytes from the server: every whole request among them is answered in order, or traced as an
  // error command when it gets no answer. A send that fails ends the run without a message.
  void received(std::span<const std::uint8_t> bytes);

  // A receive timeout passed without data: the heartbeat goes out, unless the start of a request
  // is held, which ends the run.
  void receive_timed_out();

  // The server closed the link, or the link failed with the platform's error number; both end
  // the run.
  void link_closed();
  void link_failed(int error);

  // Every frame from now on is told to the observer too; null tells none.
  void observe(frame_observer* observer) { observer_ = observer; }

  bool ended() const { return ended_; }
  const session_counts& counts() const { return counts_; }

 private:
  void answer(std::span<const std::uint8_t> request, bool whole);
  void end_with_receive_failure(int error);

  console_sink& console_;
  link_sink& link_;
  modbus::value_fill fill_;
  modbus::random_state random_;
  link::request_gatherer pending_;
  session_counts counts_;
  frame_observer* observer_ = nullptr;
  bool ended_ = false;
};

}  // namespace rtusim
