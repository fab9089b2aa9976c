#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtusim::modbus {

// The process-wide generator the responder draws from. It yields the sequence of the C library's
// rand() after srand() with the same seed, as glibc makes it (an additive feedback generator over
// 31 words), without the lock rand() takes on every call: one register frame can take 32768 draws.
struct random_state {
  static constexpr std::size_t degree = 31;
  static constexpr std::size_t separation = 3;
  std::array<std::uint32_t, degree> words{};
  std::size_t front = separation;  // the word to renew next; the one added to it is 3 places back
};

inline random_state random_generator;

void seed_random(unsigned seed);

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

// The next value of the process-wide generator.
inline int random_draw() {
  return next_draw(random_generator);
}

// The next count values of the process-wide generator, as random_draw() would give them one by one.
void draw_random_block(int* values, std::size_t count);

}  // namespace rtusim::modbus
