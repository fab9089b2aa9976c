#pragma once

#include <cstdint>
#include <span>

namespace rtusim {

// What a device's session did with one frame of its link.
enum class frame_event {
  request,        // a whole request came (answered or not)
  answer,         // the answer to it, about to be sent
  error_command,  // the request gets no answer
  heartbeat,      // the heartbeat, about to be sent
};

// Told of every frame a session takes or makes, for a driver that records them (rtufleet's
// transcript). A session without one does nothing more than before.
class frame_observer {
 public:
  virtual void frame(frame_event event, std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~frame_observer() = default;
};

}  // namespace rtusim
