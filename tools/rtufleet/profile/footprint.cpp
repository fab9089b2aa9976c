/*
 * Works out the memory a run of devices keeps for itself and, when that exceeds what is available,
 * words the refusal. state_fit takes the total from fleet_state_bytes and derives the average per
 * device and the number that would fit. The total comes from cutting the device numbers at the
 * range edges and weighting each stretch by the profile of its first device.
 */
#include "tools/rtufleet/profile/footprint.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/rtufleet/profile/load_profile.h"
#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {

namespace {

// Bytes as a person reads them: 812 B, 8.0 MiB, 1.2 GiB.
std::string in_units(std::uint64_t bytes) {
  const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so a huge figure stays in PiB; 1536 becomes 1.5 KiB.
  for (; value >= 1024 && unit + 1 < std::size(units); ++unit) value /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace

std::uint64_t fleet_state_bytes(const fleet_profile& fleet, long first, long devices) {
  // Between the ends of the ranges every device plays one profile: a sum over those stretches
  // rather than over the devices, which may be a million.
  const long end = first + devices;
  std::vector<long> edges{first, end};
  for (const device_range& r : fleet.ranges) {
    // A stretch ends one past r.last. Devices 1 to 10 with a range 4 to 6 have the edges 1, 4, 7
    // and 11: stretches of 3, 3 and 4 devices.
    for (const long edge : {r.first, r.last + 1}) {
      if (first < edge && edge < end) edges.push_back(edge);
    }
  }
  std::sort(edges.begin(), edges.end());
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
    const auto stretch = static_cast<std::uint64_t>(edges[k + 1] - edges[k]);
    bytes += stretch * device_state_bytes(profile_of(fleet, edges[k]));
  }
  return bytes;
}

std::string state_fit(const std::string& path, const fleet_profile& fleet, long first, long devices,
                      std::uint64_t available) {
  const std::uint64_t bytes = fleet_state_bytes(fleet, first, devices);
  if (bytes <= available) return "";
  // The division can round down to 0, by which available could not be divided below. No devices
  // means 0 bytes, which has returned already.
  const std::uint64_t each =
      std::max<std::uint64_t>(1, bytes / static_cast<std::uint64_t>(devices));
  return path + ": " + std::to_string(devices) + " devices would keep " + in_units(bytes) +
         " of values of their own (" + in_units(each) + " each, once read and written), but " +
         in_units(available) + " of memory is available (MemAvailable), so about " +
         std::to_string(available / each) +
         " fit: give fewer --devices, or split the fleet over machines with --first and --devices";
}

}  // namespace rtusim::profile
