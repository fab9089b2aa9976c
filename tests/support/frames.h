#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtusim::test {

using bytes = std::vector<std::uint8_t>;

// The bytes in the trace's hexadecimal form.
std::string hex(const bytes& data);

// The frame with its Modbus CRC-16 appended.
bytes with_crc(bytes frame);

}  // namespace rtusim::test
