/*
 * Expands a comma-separated list of IPv4 addresses and ranges into single addresses, in the order
 * written. Ranges are counted through as plain integers, then turned back into the platform's
 * form.
 */
#include "tools/rtufleet/sources.h"

#include <cstdint>

namespace rtusim::fleet {

namespace {

std::uint32_t host_order(platform::ipv4_address address) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

platform::ipv4_address network_order(std::uint32_t value) {
  platform::ipv4_address address = 0;
  auto* b = reinterpret_cast<std::uint8_t*>(&address);
  b[0] = static_cast<std::uint8_t>(value >> 24);
  b[1] = static_cast<std::uint8_t>(value >> 16);
  b[2] = static_cast<std::uint8_t>(value >> 8);
  b[3] = static_cast<std::uint8_t>(value);
  return address;
}

bool read_address(std::string_view text, platform::ipv4_address& address) {
  return platform::parse_dotted_quad(std::string(text).c_str(), address);
}

}  // namespace

std::string read_sources(std::string_view text, std::vector<platform::ipv4_address>& addresses) {
  constexpr std::uint32_t most_in_a_range = 65536;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes the rest; the dash below relies on the
    // same rule.
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    platform::ipv4_address first = 0;
    platform::ipv4_address last = 0;
    if (!read_address(item.substr(0, dash), first) ||
        (dash != std::string_view::npos && !read_address(item.substr(dash + 1), last))) {
      return "not an IPv4 address or range: \"" + std::string(item) + "\"";
    }
    if (dash == std::string_view::npos) last = first;
    const std::uint32_t from = host_order(first);
    const std::uint32_t to = host_order(last);
    if (to < from) return "a range runs upwards: \"" + std::string(item) + "\"";
    // The difference is one less than the number of addresses, so 65535 still passes. It cannot
    // wrap, as to < from was refused first.
    if (to - from >= most_in_a_range) {
      return "a range holds at most 65536 addresses: \"" + std::string(item) + "\"";
    }
    // Leaves after the last address instead of testing value <= to, which would always hold for a
    // range ending at 255.255.255.255.
    for (std::uint32_t value = from;; ++value) {
      addresses.push_back(network_order(value));
      if (value == to) break;
    }
    if (comma == std::string_view::npos) return "";
    text.remove_prefix(comma + 1);
  }
}

}  // namespace rtusim::fleet
