#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace rtusim::fleet {

// Reads local addresses given as a list of addresses and ranges, "127.0.0.2-127.0.0.9,127.0.1.1"
// or "fd00::1-fd00::10,[fd00::1:1]", in the order given, all IPv4 or all IPv6. Returns an empty
// text when all is good, else what is wrong. A range runs upwards and holds at most 65536
// addresses.
std::string read_sources(std::string_view text, std::vector<boost::asio::ip::address>& addresses);

}  // namespace rtusim::fleet
