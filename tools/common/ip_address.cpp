#include "tools/common/ip_address.h"

namespace rtusim::tools {

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string host_port_text(std::string_view host, int port) {
  const std::string bare = bare_host(host);
  const std::string shown = bare.find(':') == std::string::npos ? bare : "[" + bare + "]";
  return shown + ":" + std::to_string(port);
}

std::optional<boost::asio::ip::address> read_ip_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(bare_host(text), error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace rtusim::tools
