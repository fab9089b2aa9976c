#pragma once

#include <cstdint>

namespace rtusim::shaping {

// A small generator (splitmix64) of a device's own for what is not its values, so that the values
// a seed gives stay the same whatever faults, backoff or events draw.
struct draw_state {
  std::uint64_t word = 0;
};

// The next 64 random bits.
std::uint64_t next_draw(draw_state& state);

// A number from 0 to bound - 1.
std::uint64_t draw_below(std::uint64_t bound, draw_state& state);

// True with the probability; no draw for 0 or 1.
bool drawn(double probability, draw_state& state);

}  // namespace rtusim::shaping
