/*
 * Splits a listening address at its last colon and accepts the port only when the whole of its
 * text is a number in range.
 */
#include <charconv>

#include "tools/common/http_server.h"
#include "tools/common/ip_address.h"

namespace rtusim::tools {

std::string read_metrics_address(const std::string& text, std::string& host, int& port) {
  const std::size_t colon = text.rfind(':');
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  // An IPv6 host stands in brackets, "[::1]:9100", and is served without them.
  host = colon == std::string::npos || colon == 0 ? "127.0.0.1" : bare_host(text.substr(0, colon));
  int value = -1;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The end check refuses "80x", and a number too large for int sets error. By now host has been
  // written; port changes only on success.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      value < 0 || value > 65535) {
    return "not HOST:PORT with a port of 0 to 65535: " + text;
  }
  port = value;
  return "";
}

}  // namespace rtusim::tools
