#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtusim::modbus {

// The sequence of the C library's rand() after srand() with the same seed, as glibc makes it: an
// additive feedback generator over 31 words. rand() keeps one generator for the whole process;
// this one is plain data, so every device keeps its own and a seed replays one device's values
// whatever the others draw.
struct random_state {
  static constexpr std::size_t degree = 31;
  static constexpr std::size_t separation = 3;
  std::array<std::uint32_t, degree> words{};
  std::size_t front = separation;  // the word to renew next; the one added to it is 3 places back
};

// The state srand(seed) would give.
random_state seeded_random(unsigned seed);

// The next value of the state, 0 to RAND_MAX.
inline int next_draw(random_state& s) {
  constexpr std::size_t back = random_state::degree - random_state::separation;
  const std::size_t rear = s.front + back < random_state::degree
                               ? s.front + back
                               : s.front + back - random_state::degree;
  s.words[s.front] += s.words[rear];
  const std::uint32_t value = s.words[s.front] >> 1;
  s.front = s.front + 1 == random_state::degree ? 0 : s.front + 1;
  return static_cast<int>(value);
}

}  // namespace rtusim::modbus
