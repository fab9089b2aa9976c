/*
 * Starts a zero byte at every eighth value: ten values add two bytes, the ninth in the second's
 * lowest bit.
 */
#include "modbus/fields.h"

namespace rtusim::modbus {

void append_packed_bits(std::vector<std::uint8_t>& frame, std::span<const std::uint16_t> values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k % 8 == 0) frame.push_back(0);
    if (values[k] != 0) frame.back() = static_cast<std::uint8_t>(frame.back() | 1U << (k % 8));
  }
}

}  // namespace rtusim::modbus
