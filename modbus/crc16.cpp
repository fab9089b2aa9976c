/*
 * Computes the CRC byte by byte through two tables and stores it in wire order, so that the CRC of
 * a frame with its own CRC included is 0.
 */
#include "modbus/crc16.h"

namespace rtusim::modbus {

std::uint16_t crc16_modbus(const std::uint8_t* data, std::size_t length) {
  std::uint8_t first = 0xFF;
  std::uint8_t second = 0xFF;
  for (std::size_t k = 0; k < length; ++k) {
    const std::uint8_t i = first ^ data[k];
    first = crc16_table.low[i] ^ second;
    second = crc16_table.high[i];
  }
  return static_cast<std::uint16_t>(first << 8 | second);
}

void put_crc(std::vector<std::uint8_t>& frame) {
  frame.resize(frame.size() + 2);
  put_crc(std::span(frame));
}

void put_crc(std::span<std::uint8_t> frame) {
  // The frame must hold at least two bytes, or this length wraps.
  const std::size_t length = frame.size() - 2;
  const std::uint16_t crc = crc16_modbus(frame.data(), length);
  frame[length] = static_cast<std::uint8_t>(crc >> 8);
  frame[length + 1] = static_cast<std::uint8_t>(crc & 0xFFU);
}

}  // namespace rtusim::modbus
