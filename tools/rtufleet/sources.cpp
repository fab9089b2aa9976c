#include "tools/rtufleet/sources.h"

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

}  // namespace rtusim::fleet
