#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtusim::modbus {

// Eight steps of the reflected CRC-16/MODBUS shift (polynomial 0xA001) on one byte value.
constexpr std::uint16_t crc16_reflected_shift(std::uint8_t value) {
  auto r = static_cast<std::uint16_t>(value);
  for (int bit = 0; bit < 8; ++bit) {
    r = static_cast<std::uint16_t>((r & 1U) != 0 ? (r >> 1) ^ 0xA001U : r >> 1);
  }
  return r;
}

// The two lookup tables of the table-driven CRC: the low and the high byte of the shift result.
struct crc16_tables {
  std::array<std::uint8_t, 256> low;
  std::array<std::uint8_t, 256> high;
};

constexpr crc16_tables make_crc16_tables() {
  crc16_tables tables{};
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint16_t r = crc16_reflected_shift(static_cast<std::uint8_t>(i));
    tables.low[i] = static_cast<std::uint8_t>(r & 0xFFU);
    tables.high[i] = static_cast<std::uint8_t>(r >> 8);
  }
  return tables;
}

inline constexpr crc16_tables crc16_table = make_crc16_tables();

// CRC-16/MODBUS of the bytes. The high byte of the result is the CRC byte that goes on the wire
// first (the CRC's low-order byte), the low byte the one that follows it.
std::uint16_t crc16_modbus(const std::uint8_t* data, std::size_t length);

// Appends the CRC of the frame's bytes, in the order it goes on the wire.
void put_crc(std::vector<std::uint8_t>& frame);

// Writes the CRC of all but the frame's last two bytes into those two, in the order it goes on the
// wire: for a frame built in place with room left for its CRC.
void put_crc(std::span<std::uint8_t> frame);

}  // namespace rtusim::modbus
