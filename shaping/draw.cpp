/*
 * Steps a 64-bit word and mixes it into each draw, so equal states give equal sequences.
 */
#include "shaping/draw.h"

namespace rtusim::shaping {

std::uint64_t next_draw(draw_state& state) {
  std::uint64_t z = state.word += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// bound must not be 0, as it divides.
std::uint64_t draw_below(std::uint64_t bound, draw_state& state) {
  return next_draw(state) % bound;
}

bool drawn(double probability, draw_state& state) {
  if (probability <= 0) return false;
  if (probability >= 1) return true;
  // The top 53 bits fit a double exactly, giving 0 up to just below 1.
  return static_cast<double>(next_draw(state) >> 11) * 0x1.0p-53 < probability;
}

}  // namespace rtusim::shaping
