#include "support/frames.h"

#include "modbus/crc16.h"
#include "modbus/hex.h"

namespace rtusim::test {

std::string hex(const bytes& data) {
  std::string text;
  modbus::append_hex(text, data.data(), data.size());
  return text;
}

bytes with_crc(bytes frame) {
  const std::uint16_t crc = modbus::crc16_modbus(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return frame;
}

}  // namespace rtusim::test
