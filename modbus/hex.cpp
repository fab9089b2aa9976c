#include "modbus/hex.h"

namespace rtusim::modbus {

void append_hex(std::string& out, const std::uint8_t* data, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 * length);
  char* hex = out.data() + start;
  for (std::size_t k = 0; k < length; ++k) {
    hex[2 * k] = digits[data[k] >> 4];
    hex[2 * k + 1] = digits[data[k] & 0x0F];
  }
}

}  // namespace rtusim::modbus
