#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {

// The device's answer to one whole request, at time seconds of its clock: modbus::answer_request
// over the device's register map, whose units and tables are the profile's.
std::vector<std::uint8_t> answer_request(device_state& device,
                                         std::span<const std::uint8_t> request, double seconds);

}  // namespace rtusim::profile
