/*
 * Turns host text into addresses and back and steps from one address to a later one; reading and
 * printing both strip brackets through bare_host first, so either form gives the same result.
 */
#include "tools/common/ip_address.h"

namespace rtusim::tools {

namespace {

// Adds count to the number the bytes spell, most significant first; false when it carries out of
// the top byte.
template <typename Bytes>
bool add_to(Bytes& bytes, std::uint64_t count) {
  for (std::size_t k = bytes.size(); k-- > 0 && count > 0;) {
    const std::uint64_t sum = bytes[k] + (count & 0xff);
    bytes[k] = static_cast<std::uint8_t>(sum);
    count = (count >> 8) + (sum >> 8);
  }
  return count == 0;
}

}  // namespace

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string host_port_text(std::string_view host, int port) {
  const std::string bare = bare_host(host);
  // Any colon left in the stripped host calls for brackets, so "[::1]" is not wrapped twice.
  const std::string shown = bare.find(':') == std::string::npos ? bare : "[" + bare + "]";
  return shown + ":" + std::to_string(port);
}

std::optional<boost::asio::ip::address> read_ip_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(bare_host(text), error);
  if (error) return std::nullopt;
  return address;
}

std::optional<boost::asio::ip::address> address_after(const boost::asio::ip::address& base,
                                                      std::uint64_t count) {
  if (base.is_v4()) {
    auto bytes = base.to_v4().to_bytes();
    if (!add_to(bytes, count)) return std::nullopt;
    return boost::asio::ip::address_v4(bytes);
  }
  auto bytes = base.to_v6().to_bytes();
  if (!add_to(bytes, count)) return std::nullopt;
  // The bytes do not hold the scope id, so it is taken over from base.
  return boost::asio::ip::address_v6(bytes, base.to_v6().scope_id());
}

}  // namespace rtusim::tools
