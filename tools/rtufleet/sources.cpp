#include "tools/rtufleet/sources.h"

#include <algorithm>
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
    if (to - from >= most_in_a_range) {
      return "a range holds at most 65536 addresses: \"" + std::string(item) + "\"";
    }
    for (std::uint32_t value = from;; ++value) {
      addresses.push_back(network_order(value));
      if (value == to) break;
    }
    if (comma == std::string_view::npos) return "";
    text.remove_prefix(comma + 1);
  }
}

std::string sources_text(const std::vector<platform::ipv4_address>& addresses) {
  std::string text;
  for (const platform::ipv4_address address : addresses) {
    if (!text.empty()) text += ',';
    text += platform::address_text(address);
  }
  return text;
}

long devices_per_address(std::optional<std::pair<int, int>> port_range) {
  if (!port_range) return 14116;  // of 32768-60999
  return std::max(1, (port_range->second - port_range->first + 1) / 2);
}

std::vector<std::vector<platform::ipv4_address>> split_sources(
    const std::vector<platform::ipv4_address>& sources, long count) {
  std::vector<std::vector<platform::ipv4_address>> shares(static_cast<std::size_t>(count));
  if (sources.empty()) return shares;
  const auto n = static_cast<long>(sources.size());
  for (long k = 0; k < count; ++k) {
    if (n < count) {
      shares[static_cast<std::size_t>(k)].push_back(sources[static_cast<std::size_t>(k % n)]);
      continue;
    }
    // Worker k takes from k*n/count up to (k+1)*n/count: sizes differing by one at most.
    for (long a = k * n / count; a < (k + 1) * n / count; ++a) {
      shares[static_cast<std::size_t>(k)].push_back(sources[static_cast<std::size_t>(a)]);
    }
  }
  return shares;
}

std::vector<std::vector<platform::ipv4_address>> loopback_sources(const std::vector<long>& devices,
                                                                  long per_address) {
  std::vector<std::vector<platform::ipv4_address>> shares;
  std::uint32_t next = 0x7F000002;  // 127.0.0.2
  constexpr std::uint32_t last = 0x7FFFFFFE;
  for (const long count : devices) {
    std::vector<platform::ipv4_address>& share = shares.emplace_back();
    const long needed = std::max(1L, (count + per_address - 1) / per_address);
    while (static_cast<long>(share.size()) < needed) {
      if (next > last) return {};
      const std::uint32_t low = next & 0xFF;
      if (low != 0 && low != 0xFF) share.push_back(network_order(next));
      ++next;
    }
  }
  return shares;
}

}  // namespace rtusim::fleet
