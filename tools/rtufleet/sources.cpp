#include "tools/rtufleet/sources.h"

#include <algorithm>
#include <cstdint>

#include "tools/common/ip_address.h"

namespace rtusim::fleet {

namespace {

using boost::asio::ip::address;

constexpr std::uint32_t most_in_a_range = 65536;

// Adds first to last, each address's bytes one more than the one before, most significant first:
// the same count for an IPv4 and an IPv6 range.
template <typename Bytes, typename Make>
std::string add_range(Bytes at, const Bytes& last, Make make, std::vector<address>& addresses) {
  if (last < at) return "a range runs upwards";
  for (std::uint32_t count = 1;; ++count) {
    if (count > most_in_a_range) return "a range holds at most 65536 addresses";
    addresses.push_back(make(at));
    if (at == last) return "";
    for (std::size_t k = at.size(); k-- > 0 && ++at[k] == 0;) {
    }
  }
}

std::string add_item(std::string_view item, std::vector<address>& addresses) {
  const std::size_t dash = item.find('-');
  const auto first = tools::read_ip_address(item.substr(0, dash));
  const auto last =
      dash == std::string_view::npos ? first : tools::read_ip_address(item.substr(dash + 1));
  if (!first || !last) return "not an IPv4 or IPv6 address or range";
  if (first->is_v4() != last->is_v4()) return "a range's two ends are both IPv4 or both IPv6";
  if (first->is_v4()) {
    return add_range(
        first->to_v4().to_bytes(), last->to_v4().to_bytes(),
        [](const auto& bytes) { return address(boost::asio::ip::address_v4(bytes)); }, addresses);
  }
  return add_range(
      first->to_v6().to_bytes(), last->to_v6().to_bytes(),
      [](const auto& bytes) { return address(boost::asio::ip::address_v6(bytes)); }, addresses);
}

}  // namespace

std::string read_sources(std::string_view text, std::vector<address>& addresses) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (const std::string why = add_item(item, addresses); !why.empty()) {
      return why + ": \"" + std::string(item) + "\"";
    }
    if (addresses.front().is_v4() != addresses.back().is_v4()) {
      return "the addresses are all IPv4 or all IPv6: \"" + std::string(item) + "\"";
    }
    if (comma == std::string_view::npos) return "";
    text.remove_prefix(comma + 1);
  }
}

std::string sources_text(const std::vector<address>& addresses) {
  std::string text;
  for (const address& a : addresses) {
    if (!text.empty()) text += ',';
    text += a.to_string();
  }
  return text;
}

long devices_per_address(std::optional<std::pair<int, int>> port_range) {
  if (!port_range) return 14116;  // of 32768-60999
  return std::max(1, (port_range->second - port_range->first + 1) / 2);
}

std::vector<std::vector<address>> split_sources(const std::vector<address>& sources, long count) {
  std::vector<std::vector<address>> shares(static_cast<std::size_t>(count));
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

std::vector<std::vector<address>> loopback_sources(const std::vector<long>& devices,
                                                   long per_address) {
  std::vector<std::vector<address>> shares;
  std::uint32_t next = 0x7F000002;  // 127.0.0.2
  constexpr std::uint32_t last = 0x7FFFFFFE;
  for (const long count : devices) {
    std::vector<address>& share = shares.emplace_back();
    const long needed = std::max(1L, (count + per_address - 1) / per_address);
    while (static_cast<long>(share.size()) < needed) {
      if (next > last) return {};
      const std::uint32_t low = next & 0xFF;
      if (low != 0 && low != 0xFF) share.emplace_back(boost::asio::ip::address_v4(next));
      ++next;
    }
  }
  return shares;
}

}  // namespace rtusim::fleet
