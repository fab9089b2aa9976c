#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace rtusim::tools {

// The key a counter's name has in a JSON summary: its words joined by underscores.
inline std::string json_key(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

// Reads the count under key in object, which must be there as a number of at least 0; false, with
// the reason in why, when it is not.
inline bool read_count(const nlohmann::json& object, const std::string& key, std::uint64_t& count,
                       std::string& why) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) {
    why = "no count \"" + key + "\"";
    return false;
  }
  count = found->get<std::uint64_t>();
  return true;
}

}  // namespace rtusim::tools
