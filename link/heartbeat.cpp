/*
 * Compares the front of a byte stream with the heartbeat text; the two tests never both hold, as
 * one needs four bytes and the other fewer.
 */
#include "link/heartbeat.h"

#include <algorithm>

namespace rtusim::link {

bool starts_with_heartbeat(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= heartbeat_text.size() &&
         std::equal(heartbeat_text.begin(), heartbeat_text.end(), bytes.begin());
}

bool is_heartbeat_prefix(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && bytes.size() < heartbeat_text.size() &&
         std::equal(bytes.begin(), bytes.end(), heartbeat_text.begin());
}

}  // namespace rtusim::link
