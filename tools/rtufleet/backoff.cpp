/*
 * Works out the random wait before a reconnect and a device's seed, both with shaping::next_draw.
 */
#include "tools/rtufleet/backoff.h"

#include <algorithm>

namespace rtusim::fleet {

std::int64_t reconnect_delay_ms(std::int64_t min_ms, std::int64_t max_ms, int failures,
                                jitter_state& state) {
  std::int64_t ceiling = std::max<std::int64_t>(min_ms, 0);
  // With 1000, 30000 and 3 failures the ceiling goes 1000, 2000, 4000, 8000; doubling stops once
  // it reaches max_ms.
  for (int k = 0; k < failures && ceiling < max_ms; ++k) ceiling *= 2;
  ceiling = std::min(ceiling, max_ms);
  if (ceiling <= 0) return 0;
  // The + 1 makes the ceiling itself a possible draw.
  return static_cast<std::int64_t>(shaping::next_draw(state) %
                                   static_cast<std::uint64_t>(ceiling + 1));
}

std::uint32_t device_seed(std::uint64_t fleet_seed, long number) {
  jitter_state state{fleet_seed ^ (static_cast<std::uint64_t>(number) * 0xD1B54A32D192ED03ULL)};
  return static_cast<std::uint32_t>(shaping::next_draw(state) >> 32);
}

}  // namespace rtusim::fleet
