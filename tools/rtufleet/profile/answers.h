#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {

// The device's answer to one whole request, at time seconds of its clock, as a Modbus device on
// an RTU bus gives it: the values read, the echo of a write, or an exception (01 for a function
// the unit does not serve, 03 for a quantity or a value Modbus or the entry does not allow, 02
// for an address outside the map or not writable). Empty, with nothing changed, for a request
// with a bad CRC or for another unit: a device on the bus stays silent then.
std::vector<std::uint8_t> answer_request(device_state& device,
                                         std::span<const std::uint8_t> request, double seconds);

}  // namespace rtusim::profile
