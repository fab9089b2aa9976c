/*
 * Works out which slice of the fleet one process plays and rewrites the settings to that slice.
 * The shard comes either from an I/N text or from a count plus an index in the environment; both
 * routes end in the same arithmetic. Settings change only after every check has passed.
 */
#include "tools/rtufleet/shard.h"

#include <algorithm>
#include <charconv>

namespace rtusim::fleet {

namespace {

// A whole number that is all of text, or nothing.
std::optional<long> read_number(std::string_view text) {
  long value = 0;
  // from_chars skips no spaces and reports overflow, and the end check refuses trailing text such
  // as "3x".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string read_shard(std::string_view text, shard& out) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return "not I/N (shard I of N, I from 0)";
  const std::optional<long> index = read_number(text.substr(0, slash));
  // With "1/2/3" the count's text is "2/3", which read_number refuses.
  const std::optional<long> count = read_number(text.substr(slash + 1));
  if (!index || !count) return "not I/N (shard I of N, I from 0)";
  if (*count < 1) return "the shard count must be at least 1";
  if (*index < 0 || *index >= *count) {
    return "the shard index runs from 0 to " + std::to_string(*count - 1);
  }
  out = {*index, *count};
  return "";
}

device_range shard_range(long first, long devices, shard s) {
  // Rounds up: 10 devices in 4 shards give 13 / 4 = 3 each, and shard 3 skips 9 and plays 1. With
  // 5 devices it is 2 each; shard 3 would skip 6, but the minimum holds that at 5, so it plays 0
  // rather than -1.
  const long per_shard = (devices + s.count - 1) / s.count;
  const long skipped = std::min(devices, s.index * per_shard);
  return {first + skipped, std::min(per_shard, devices - skipped)};
}

std::string narrow_to_shard(const std::optional<std::string>& shard_option,
                            std::optional<long> shards_option, const char* completion_index,
                            fleet_settings& settings) {
  if (shard_option && shards_option) return "give --shard I/N or --shards N, not both";
  shard s;
  if (shard_option) {
    if (std::string why = read_shard(*shard_option, s); !why.empty()) {
      return "--shard " + *shard_option + ": " + why;
    }
  } else if (shards_option) {
    const std::string option = "--shards " + std::to_string(*shards_option);
    if (*shards_option < 1) return option + ": the shard count must be at least 1";
    if (completion_index == nullptr) {
      return option +
             ": JOB_COMPLETION_INDEX is not set (a Kubernetes Indexed Job sets it in "
             "each pod; elsewhere give --shard I/N)";
    }
    const std::optional<long> index = read_number(completion_index);
    if (!index || *index < 0 || *index >= *shards_option) {
      return option + ": JOB_COMPLETION_INDEX is " + completion_index +
             ", not a shard index from 0 to " + std::to_string(*shards_option - 1);
    }
    s = {*index, *shards_option};
  } else {
    return "";
  }
  const device_range range = shard_range(settings.first, settings.devices, s);
  settings.first = range.first;
  settings.devices = range.devices;
  // A fleet rate of 1000 over 4 shards gives 250 each; 0, meaning no limit, stays 0.
  settings.connect_rate /= static_cast<double>(s.count);
  return "";
}

}  // namespace rtusim::fleet
