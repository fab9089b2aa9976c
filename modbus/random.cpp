#include "modbus/random.h"

#include <algorithm>

namespace rtusim::modbus {

void seed_random(unsigned seed) {
  random_state& s = random_generator;
  s = random_state{};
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
  for (std::size_t i = 0; i < 10 * random_state::degree; ++i) random_draw();
}

namespace {

// A position of the ring from a position less than two turns on.
constexpr std::size_t ring_index(std::size_t position) {
  return position < random_state::degree ? position : position - random_state::degree;
}

}  // namespace

void draw_random_block(int* values, std::size_t count) {
  // The ring of 31 words unrolled into one run, oldest first, so that each new word is simply
  // run[i - 31] + run[i - 3]; the ring is rolled back up from the last 31 words afterwards.
  constexpr std::size_t degree = random_state::degree;
  constexpr std::size_t chunk = 256;
  random_state& s = random_generator;
  if (count < degree) {
    // Too few to pay for unrolling the ring.
    for (std::size_t k = 0; k < count; ++k) values[k] = next_draw(s);
    return;
  }
  std::array<std::uint32_t, degree + chunk> run;
  while (count > 0) {
    const std::size_t n = std::min(count, chunk);
    for (std::size_t j = 0; j < degree; ++j) run[j] = s.words[ring_index(s.front + j)];
    // The last three words ride in registers: loading them back right after their stores would
    // stall on store forwarding.
    std::uint32_t third_last = run[degree - 3];
    std::uint32_t second_last = run[degree - 2];
    std::uint32_t last = run[degree - 1];
    for (std::size_t i = degree; i < degree + n; ++i) {
      const std::uint32_t word = run[i - degree] + third_last;
      run[i] = word;
      third_last = second_last;
      second_last = last;
      last = word;
    }
    for (std::size_t k = 0; k < n; ++k) values[k] = static_cast<int>(run[degree + k] >> 1);
    s.front = (s.front + n) % degree;
    s.rear = ring_index(s.front + degree - random_state::separation);
    for (std::size_t j = 0; j < degree; ++j) s.words[ring_index(s.front + j)] = run[n + j];
    values += n;
    count -= n;
  }
}

}  // namespace rtusim::modbus
