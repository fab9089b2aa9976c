#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "session/answer_source.h"
#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {

// The device's answer to one whole request, at time seconds of its clock: modbus::answer_request
// over the device's register map, whose units and tables are the profile's.
std::vector<std::uint8_t> answer_request(device_state& device,
                                         std::span<const std::uint8_t> request, double seconds);

// A profiled device's answers: its register map, its models' clock counting from origin. The
// device's state outlives the source, as its registers outlive each link.
class register_map_source final : public session::answer_source {
 public:
  register_map_source(device_state& device, session::time_point origin)
      : device_(device), origin_(origin) {}

  void append_answer(std::span<const std::uint8_t> request, session::time_point now,
                     std::vector<std::uint8_t>& into) override;

 private:
  device_state& device_;
  session::time_point origin_;
};

}  // namespace rtusim::profile
