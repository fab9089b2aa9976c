/*
 * Turns bytes into hexadecimal text and appends a CRC to a copy of the frame.
 */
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
  modbus::put_crc(frame);
  return frame;
}

}  // namespace rtusim::test
