#include "tools/rtufleet/backoff.h"

#include <algorithm>

namespace rtusim::fleet {

std::uint64_t next_jitter(jitter_state& state) {
  std::uint64_t z = state.word += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::int64_t reconnect_delay_ms(std::int64_t min_ms, std::int64_t max_ms, int failures,
                                jitter_state& state) {
  std::int64_t ceiling = std::max<std::int64_t>(min_ms, 0);
  for (int k = 0; k < failures && ceiling < max_ms; ++k) ceiling *= 2;
  ceiling = std::min(ceiling, max_ms);
  if (ceiling <= 0) return 0;
  return static_cast<std::int64_t>(next_jitter(state) % static_cast<std::uint64_t>(ceiling + 1));
}

std::uint32_t device_seed(std::uint64_t fleet_seed, long number) {
  jitter_state state{fleet_seed ^ (static_cast<std::uint64_t>(number) * 0xD1B54A32D192ED03ULL)};
  return static_cast<std::uint32_t>(next_jitter(state) >> 32);
}

}  // namespace rtusim::fleet
