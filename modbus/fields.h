#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtusim::modbus {

// The fields of a Modbus frame: words high byte first, bits packed eight to a byte with the
// first in the lowest bit of the first byte.

inline std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

inline void append_word(std::vector<std::uint8_t>& frame, std::uint16_t word) {
  frame.push_back(static_cast<std::uint8_t>(word >> 8));
  frame.push_back(static_cast<std::uint8_t>(word & 0xFFU));
}

// Bit index of the packed bytes, as 0 or 1.
inline std::uint16_t packed_bit(std::span<const std::uint8_t> packed, std::size_t index) {
  return static_cast<std::uint16_t>(packed[index / 8] >> (index % 8) & 1U);
}

// Appends the values as packed bits, a value other than 0 as a 1: (values + 7) / 8 bytes.
void append_packed_bits(std::vector<std::uint8_t>& frame, std::span<const std::uint16_t> values);

}  // namespace rtusim::modbus
