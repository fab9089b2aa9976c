#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtusim::tools {

// Addresses as the companion programs take and show them: IPv4 in dotted form, IPv6 in its own,
// in the brackets that set it apart from a port or without them.

// The host without the brackets an IPv6 address may stand in: "[::1]" is "::1".
std::string bare_host(std::string_view host);

// host:port as a reader writes it, an IPv6 address in brackets: "[::1]:502", "127.0.0.1:502".
std::string host_port_text(std::string_view host, int port);

// The address the text stands for, in dotted IPv4 form or IPv6, bracketed or not; none for a
// name or any other text.
std::optional<boost::asio::ip::address> read_ip_address(std::string_view text);

// The address count places after base, its 32-bit (IPv4) or 128-bit (IPv6) number plus count;
// none past the family's last address.
std::optional<boost::asio::ip::address> address_after(const boost::asio::ip::address& base,
                                                      std::uint64_t count);

}  // namespace rtusim::tools
