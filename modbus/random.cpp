#include "modbus/random.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Appends n words to the run of 31 that starts at run: each is run[i - 31] + run[i - 3], and
// the value it yields (the word shifted right by one) goes to values. Words three apart are
// independent, so three are made at once; the newest three stay in a register, since loading them
// back right after their store would stall on store forwarding. Both arrays take three words
// more than n: the fourth lane of each step is spare, and overwritten by the next.
void extend_run(std::uint32_t* run, std::uint32_t* values, std::size_t n) {
  constexpr std::size_t degree = random_state::degree;
#if defined(__SSE2__)
  __m128i newest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + degree - 3));
  for (std::size_t i = 0; i < n; i += 3) {
    const __m128i oldest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + i));
    newest = _mm_add_epi32(oldest, newest);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(run + degree + i), newest);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), _mm_srli_epi32(newest, 1));
  }
#else
  for (std::size_t i = 0; i < n; ++i) {
    run[degree + i] = run[i] + run[degree + i - 3];
    values[i] = run[degree + i] >> 1;
  }
#endif
}

}  // namespace

void draw_random_block(int* values, std::size_t count) {
  // The ring of 31 words unrolled into one run, oldest first, so that each new word is simply
  // run[i - 31] + run[i - 3]; the ring is rolled back up from the last 31 words afterwards.
  constexpr std::size_t degree = random_state::degree;
  constexpr std::size_t chunk = 1024;
  random_state& s = random_generator;
  if (count < degree) {
    // Too few to pay for unrolling the ring.
    for (std::size_t k = 0; k < count; ++k) values[k] = next_draw(s);
    return;
  }
  // Three spare words past the chunk in both: the last step may make three words beyond it. The
  // first step reads one word past the 31 as its spare lane, so that one is set.
  std::array<std::uint32_t, degree + chunk + 3> run;
  std::array<std::uint32_t, chunk + 3> drawn;
  run[degree] = 0;
  while (count > 0) {
    const std::size_t n = std::min(count, chunk);
    for (std::size_t j = 0; j < degree; ++j) run[j] = s.words[ring_index(s.front + j)];
    extend_run(run.data(), drawn.data(), n);
    std::memcpy(values, drawn.data(), n * sizeof *values);
    s.front = (s.front + n) % degree;
    for (std::size_t j = 0; j < degree; ++j) s.words[ring_index(s.front + j)] = run[n + j];
    values += n;
    count -= n;
  }
}

}  // namespace rtusim::modbus
