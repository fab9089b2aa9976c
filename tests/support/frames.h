#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace rtusim::test {

using bytes = std::vector<std::uint8_t>;

// The bytes in the trace's hexadecimal form.
std::string hex(const bytes& data);

// The frame with its Modbus CRC-16 appended.
bytes with_crc(bytes frame);

// The parts one after the other, as one receive would bring them.
bytes joined(std::initializer_list<bytes> parts);

// Bytes from to to (not included) of b.
bytes part(const bytes& b, std::size_t from, std::size_t to);

}  // namespace rtusim::test
