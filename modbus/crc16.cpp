#include "modbus/crc16.h"

namespace rtusim::modbus {

namespace {

// The CRC register in the usual reflected form: its low byte is the first state byte of the
// two-table method, its high byte the second.
constexpr std::uint16_t table_entry(std::size_t i) {
  return static_cast<std::uint16_t>(crc16_table.high[i] << 8 | crc16_table.low[i]);
}

// Slicing by sixteen: entry k of table j advances the register by byte value k followed by j zero
// bytes, so sixteen bytes take one step of independent look-ups instead of sixteen chained ones.
constexpr std::size_t slice = 16;

struct sliced_tables {
  std::array<std::array<std::uint16_t, 256>, slice> t{};
};

constexpr sliced_tables make_sliced_tables() {
  sliced_tables s;
  for (std::size_t i = 0; i < 256; ++i) s.t[0][i] = table_entry(i);
  for (std::size_t j = 1; j < slice; ++j) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint16_t previous = s.t[j - 1][i];
      s.t[j][i] = static_cast<std::uint16_t>(previous >> 8 ^ s.t[0][previous & 0xFF]);
    }
  }
  return s;
}

constexpr sliced_tables sliced = make_sliced_tables();

}  // namespace

std::uint16_t crc16_modbus(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  std::size_t k = 0;
  const auto& t = sliced.t;
  for (; k + slice <= length; k += slice) {
    const std::uint8_t* block = data + k;
    std::uint16_t next = t[slice - 1][static_cast<std::uint8_t>(crc & 0xFF) ^ block[0]] ^
                         t[slice - 2][static_cast<std::uint8_t>(crc >> 8) ^ block[1]];
    for (std::size_t j = 2; j < slice; ++j) next ^= t[slice - 1 - j][block[j]];
    crc = next;
  }
  // The rest byte by byte, as the two tables define it.
  for (; k < length; ++k) {
    const std::uint8_t i = static_cast<std::uint8_t>(crc & 0xFF) ^ data[k];
    crc = static_cast<std::uint16_t>(crc >> 8 ^ t[0][i]);
  }
  // The register keeps the byte sent first low; the value returned keeps it high.
  return static_cast<std::uint16_t>(crc << 8 | crc >> 8);
}

}  // namespace rtusim::modbus
