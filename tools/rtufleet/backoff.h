#pragma once

#include <cstdint>

#include "shaping/draw.h"

namespace rtusim::fleet {

// The jitter is drawn from a generator of the device's own, apart from its values, so that the
// values a seed gives stay the same whatever happens on the link.
using jitter_state = shaping::draw_state;

// How long a device waits before its next connect after `failures` ends in a row (0 for the first):
// exponential backoff with full jitter, a uniform draw from 0 to min(max_ms, min_ms * 2^failures),
// so that devices that lost their server together do not all come back in the same millisecond.
std::int64_t reconnect_delay_ms(std::int64_t min_ms, std::int64_t max_ms, int failures,
                                jitter_state& state);

// A device's seed: the fleet's seed and the device's number mixed, so that every device draws its
// own values and one seed gives a run's values again.
std::uint32_t device_seed(std::uint64_t fleet_seed, long number);

}  // namespace rtusim::fleet
