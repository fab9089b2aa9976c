/*
 * Checks the memory arithmetic of a fleet: the bytes one device keeps, their sum over a run of
 * device numbers, and the refusal when that sum exceeds the memory available. keeping() sets only
 * the two counts of a profile, so no profile file has to be loaded. The sums are expected in terms
 * of device_state_bytes(), whose own results are first pinned against sizeof.
 */
#include "tools/rtufleet/profile/footprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {
namespace {

device_profile keeping(std::size_t states, std::size_t written) {
  device_profile p;
  p.state_count = states;
  p.written_count = written;
  return p;
}

TEST(fleet_state_bytes, adds_each_devices_own_state_by_the_profile_it_plays) {
  fleet_profile fleet;
  fleet.base = keeping(1000, 0);
  fleet.ranges.push_back({3, 4, keeping(0, 16)});
  // Device 4 is in this range and in the one above, so devices 1 to 5 cost two bases, one third
  // and two laters.
  fleet.ranges.push_back({4, 100, keeping(10, 0)});  // a later range wins
  fleet.ranges.push_back({50, 60, keeping(5, 0)});   // past the devices asked about
  const std::uint64_t base = device_state_bytes(fleet.base);
  const std::uint64_t third = device_state_bytes(fleet.ranges[0].profile);
  const std::uint64_t later = device_state_bytes(fleet.ranges[1].profile);
  EXPECT_EQ(base, sizeof(device_state) + 1000 * sizeof(value_state));
  // Sixteen registers of two bytes, and one byte more for every eight of them.
  EXPECT_EQ(third, sizeof(device_state) + 16 * 2 + 2);
  struct sum_case {
    const char* name;
    long first;
    long devices;
    std::uint64_t bytes;
  };
  const std::vector<sum_case> cases = {
      {"devices 1 to 5", 1, 5, 2 * base + third + 2 * later},
      {"only the base's", 1, 2, 2 * base},
      {"from inside a range", 4, 2, 2 * later},
      {"none", 1, 0, 0},
      {"a million past every range", 200, 1000000, 1000000 * base},
  };
  for (const sum_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fleet_state_bytes(fleet, c.first, c.devices), c.bytes);
  }
}

TEST(state_fit, refuses_devices_whose_state_would_not_fit_with_the_figures) {
  fleet_profile fleet;
  fleet.base = keeping(std::size_t{1} << 26, 0);  // 1 GiB of walks
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // A device costs 1 GiB plus its device_state, so a fourth would pass 4 GiB.
  EXPECT_EQ(state_fit("p.toml", fleet, 1, 10, 4 * gib),
            "p.toml: 10 devices would keep 10.0 GiB of values of their own (1.0 GiB each, once "
            "read and written), but 4.0 GiB of memory is available (MemAvailable), so about 3 "
            "fit: give fewer --devices, or split the fleet over machines with --first and "
            "--devices");
  EXPECT_EQ(state_fit("p.toml", fleet, 1, 3, 4 * gib), "");
  EXPECT_EQ(state_fit("p.toml", fleet, 1, 0, 0), "") << "a shard without devices";
}

}  // namespace
}  // namespace rtusim::profile
