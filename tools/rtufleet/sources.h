#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtusim::fleet {

// Reads local addresses given as a list of addresses and ranges, "127.0.0.2-127.0.0.9,127.0.1.1"
// or "fd00::1-fd00::10,[fd00::1:1]", in the order given, all IPv4 or all IPv6. Returns an empty
// text when all is good, else what is wrong. A range runs upwards and holds at most 65536
// addresses.
std::string read_sources(std::string_view text, std::vector<boost::asio::ip::address>& addresses);

// The addresses as --source takes them, separated by commas.
std::string sources_text(const std::vector<boost::asio::ip::address>& addresses);

// The devices one local address holds well towards one server: the kernel finds a free local port
// more and more slowly once about half of those of port_range (lowest, highest) are taken. Without
// a range, half of Linux's default one.
long devices_per_address(std::optional<std::pair<int, int>> port_range);

// The local addresses of each of count workers: each its own consecutive share of the list, the
// shares as even as can be; with fewer addresses than workers, each worker one, in turn.
std::vector<std::vector<boost::asio::ip::address>> split_sources(
    const std::vector<boost::asio::ip::address>& sources, long count);

// Loopback addresses for workers that play devices[k] devices each, towards a loopback server:
// each worker its own, enough that none holds more than per_address, from 127.0.0.2 upwards (an
// address ending in .0 or .255 left out). Empty when 127.0.0.0/8 has too few.
std::vector<std::vector<boost::asio::ip::address>> loopback_sources(
    const std::vector<long>& devices, long per_address);

}  // namespace rtusim::fleet
