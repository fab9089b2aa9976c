/*
 * Turns bytes into lowercase hex text, high nibble first: 0x3A becomes "3a". No terminating zero
 * is written.
 */
#include "modbus/hex.h"

namespace rtusim::modbus {

void write_hex(char* hex, const std::uint8_t* data, std::size_t length) {
  constexpr char digits[] = "0123456789abcdef";
  for (std::size_t k = 0; k < length; ++k) {
    hex[2 * k] = digits[data[k] >> 4];
    hex[2 * k + 1] = digits[data[k] & 0x0F];
  }
}

}  // namespace rtusim::modbus
