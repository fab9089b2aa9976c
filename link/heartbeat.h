#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace rtusim::link {

// What a device sends to keep the link alive while the server is silent: four characters, without
// terminator or line end.
inline constexpr std::string_view heartbeat_text = "*##*";

inline std::span<const std::uint8_t> heartbeat_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(heartbeat_text.data()), heartbeat_text.size()};
}

// True when the bytes begin with a whole heartbeat.
bool starts_with_heartbeat(std::span<const std::uint8_t> bytes);

// True when the bytes (1 to 3 of them) may still grow into a heartbeat.
bool is_heartbeat_prefix(std::span<const std::uint8_t> bytes);

}  // namespace rtusim::link
