/*
 * Checks the backoff's random waits against a separately computed ceiling that doubles and is
 * capped, and checks that device seeds repeat yet differ between devices and fleets.
 */
#include "tools/rtufleet/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace rtusim::fleet {
namespace {

TEST(reconnect_delay_ms, doubles_its_ceiling_up_to_the_most_with_full_jitter) {
  jitter_state state{1};
  for (const int failures : {0, 1, 2, 3, 6, 10, 40}) {
    SCOPED_TRACE(failures);
    std::int64_t ceiling = 1000;
    // Stopping at the cap keeps 40 failures from overflowing. Six failures double 1000 to 64000,
    // which the next line cuts to 60000.
    for (int k = 0; k < failures && ceiling < 60000; ++k) ceiling *= 2;
    ceiling = std::min<std::int64_t>(ceiling, 60000);
    std::vector<std::int64_t> delays;
    for (int k = 0; k < 2000; ++k)
      delays.push_back(reconnect_delay_ms(1000, 60000, failures, state));
    const auto [low, high] = std::minmax_element(delays.begin(), delays.end());
    EXPECT_GE(*low, 0);
    EXPECT_LE(*high, ceiling);
    // Spread over the whole window, not bunched at one end.
    EXPECT_LT(*low, ceiling / 10);
    EXPECT_GT(*high, ceiling - ceiling / 10);
  }
  EXPECT_EQ(reconnect_delay_ms(0, 0, 3, state), 0);
}

TEST(device_seed, differs_by_device_and_by_fleet_seed_and_repeats) {
  // A set drops duplicates, so its size of 1000 shows that no two devices share a seed.
  std::set<std::uint32_t> seeds;
  for (long n = 1; n <= 1000; ++n) seeds.insert(device_seed(42, n));
  EXPECT_EQ(seeds.size(), 1000U);
  EXPECT_EQ(device_seed(42, 7), device_seed(42, 7));
  EXPECT_NE(device_seed(42, 7), device_seed(43, 7));
}

}  // namespace
}  // namespace rtusim::fleet
