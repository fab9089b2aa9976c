#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace rtusim::fleet {

// Reads local addresses given as a list of addresses and ranges, "127.0.0.2-127.0.0.9,127.0.1.1",
// in network byte order, in the order given. Returns an empty text when all is good, else what is
// wrong. A range runs upwards and holds at most 65536 addresses.
std::string read_sources(std::string_view text, std::vector<platform::ipv4_address>& addresses);

}  // namespace rtusim::fleet
