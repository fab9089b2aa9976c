#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/rtufleet/profile/profile.h"

namespace rtusim::profile {

// The most the devices numbered first to first + devices - 1 keep of their own, in bytes: each
// device's states and written values (register_map's device_state_bytes), by the profile it plays.
std::uint64_t fleet_state_bytes(const fleet_profile& fleet, long first, long devices);

// Empty when the devices' own state fits in available bytes; else why not, with the figures.
std::string state_fit(const std::string& path, const fleet_profile& fleet, long first, long devices,
                      std::uint64_t available);

}  // namespace rtusim::profile
