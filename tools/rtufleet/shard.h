#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/rtufleet/settings.h"

namespace rtusim::fleet {

// One of count processes that play one fleet together; index runs from 0 to count - 1.
struct shard {
  long index = 0;
  long count = 1;
};

// The devices one shard plays: from number first, devices of them (0 for a shard left empty).
struct device_range {
  long first = 1;
  long devices = 0;
};

// Reads "I/N". Returns an empty text when it is good, else what is wrong.
std::string read_shard(std::string_view text, shard& out);

// The part of the fleet of devices numbered from first that the shard plays: ceil(devices / count)
// of them, from index times that on; the last shards get fewer, or none when the fleet has fewer
// devices than shards. Together the shards play every device of the fleet once.
device_range shard_range(long first, long devices, shard s);

// Narrows the settings, which describe the whole fleet, to one shard of it: the one --shard I/N
// names, or with --shards N the one the environment's JOB_COMPLETION_INDEX names (as each pod of
// a Kubernetes Indexed Job has it; completion_index is null when it is not set). The connect rate
// is the whole fleet's, so each shard takes its part of it. Returns an empty text when all is
// good, else what is wrong; without either option the settings stay as they are.
std::string narrow_to_shard(const std::optional<std::string>& shard_option,
                            std::optional<long> shards_option, const char* completion_index,
                            fleet_settings& settings);

}  // namespace rtusim::fleet
