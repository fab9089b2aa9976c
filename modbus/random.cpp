#include "modbus/random.h"

namespace rtusim::modbus {

random_state seeded_random(unsigned seed) {
  random_state s;
  std::int32_t word = seed == 0 ? 1 : static_cast<std::int32_t>(seed);
  s.words[0] = static_cast<std::uint32_t>(word);
  // 16807 * word mod (2^31 - 1), by Schrage's method so that nothing overflows.
  for (std::size_t i = 1; i < random_state::degree; ++i) {
    const std::int32_t high = word / 127773;
    const std::int32_t low = word % 127773;
    word = 16807 * low - 2836 * high;
    if (word < 0) word += 2147483647;
    s.words[i] = static_cast<std::uint32_t>(word);
  }
  // The first ten rounds are discarded to stir the state.
  for (std::size_t i = 0; i < 10 * random_state::degree; ++i) next_draw(s);
  return s;
}

}  // namespace rtusim::modbus
