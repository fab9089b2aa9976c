#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "session/answer_source.h"
#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {

// The device's answer to one whole request, at time seconds of its clock, as a Modbus device on
// an RTU bus gives it: the values read, the echo of a write, or an exception (01 for a function
// the unit does not serve, 03 for a quantity or a value Modbus or the entry does not allow, 02
// for an address outside the map or not writable). Empty, with nothing changed, for a request
// with a bad CRC or for another unit: a device on the bus stays silent then.
std::vector<std::uint8_t> answer_request(device_state& device,
                                         std::span<const std::uint8_t> request, double seconds);

// A profiled device's answers: its register map, its models' clock counting from origin. The
// device's state outlives the source, as its registers outlive each link.
class register_map_source final : public session::answer_source {
 public:
  register_map_source(device_state& device, session::time_point origin)
      : device_(device), origin_(origin) {}

  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> request,
                                   session::time_point now) override;

 private:
  device_state& device_;
  session::time_point origin_;
};

}  // namespace rtusim::profile
