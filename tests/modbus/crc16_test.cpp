/*
 * Checks the table-driven CRC against a slow bitwise one written here, so that the two can only
 * agree if the tables and the byte order are right. The tables are compared entry by entry, then
 * whole frames of many lengths, then the two ways of putting a CRC on a frame. The code under test
 * returns the CRC with its bytes swapped against the bitwise one: its high byte is the one sent
 * first.
 */
#include "modbus/crc16.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

namespace rtusim::modbus {
namespace {

// CRC-16/MODBUS bit by bit, straight from its definition, in the standard byte order.
std::uint16_t crc16_by_definition(const std::vector<std::uint8_t>& data) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // 0xA001 is the polynomial 0x8005 with its bits reversed, which goes with shifting right and
      // taking the lowest bit first.
      crc = static_cast<std::uint16_t>((crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1);
    }
  }
  return crc;
}

std::uint16_t swapped(std::uint16_t value) {
  return static_cast<std::uint16_t>(value << 8 | value >> 8);
}

TEST(crc16_modbus, tables_match_the_bitwise_shift_for_every_index) {
  for (unsigned i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    // One byte through the bitwise CRC from a zero start is the shift result R(i).
    std::uint16_t r = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      r = static_cast<std::uint16_t>((r & 1U) != 0 ? (r >> 1) ^ 0xA001U : r >> 1);
    }
    // For index 1 the shifts give 0xC0C1, so low holds 0xC1 and high holds 0xC0.
    EXPECT_EQ(crc16_table.low[i], r & 0xFF);
    EXPECT_EQ(crc16_table.high[i], r >> 8);
  }
  // Spot values printed in the tables of MODBUS over Serial Line V1.02.
  EXPECT_EQ(crc16_table.low[1], 0xC1);
  EXPECT_EQ(crc16_table.high[1], 0xC0);
  EXPECT_EQ(crc16_table.low[255], 0x40);
  EXPECT_EQ(crc16_table.high[255], 0x40);
}

struct check_value {
  const char* name;
  std::vector<std::uint8_t> data;
  std::uint16_t expected;
};

TEST(crc16_modbus, check_values) {
  const std::string digits = "123456789";
  const std::vector<check_value> cases = {
      {"empty", {}, 0xFFFF},
      {"ASCII 123456789", {digits.begin(), digits.end()}, 0x374B},
      {"read request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02}, 0xC40B},
      {"read response", {0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B}, 0x9BF6},
  };
  for (const check_value& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc16_modbus(c.data.data(), c.data.size()), c.expected);
    // Ties the written value to the definition: the digits give 0x4B37 bit by bit, and 0x374B when
    // swapped.
    EXPECT_EQ(crc16_modbus(c.data.data(), c.data.size()), swapped(crc16_by_definition(c.data)));
  }
}

TEST(crc16_modbus, frame_with_its_crc_appended_checks_to_zero) {
  // Short and long frames, up to the largest answer rtusim gives.
  for (const std::size_t length :
       {0U,  1U,  2U,  3U,  7U,   8U,   9U,   15U,  16U,  17U,  18U,  24U,   31U,   32U,
        33U, 38U, 39U, 40U, 127U, 128U, 129U, 191U, 192U, 200U, 300U, 1000U, 4099U, 131075U}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> frame;
    for (std::size_t k = 0; k < length; ++k)
      frame.push_back(static_cast<std::uint8_t>(k * 37 + 11));
    const std::uint16_t crc = crc16_by_definition(frame);
    EXPECT_EQ(crc16_modbus(frame.data(), frame.size()), swapped(crc));
    put_crc(frame);
    ASSERT_EQ(frame.size(), length + 2);
    EXPECT_EQ(frame[length], crc & 0xFF) << "the CRC's low-order byte goes first";
    EXPECT_EQ(frame[length + 1], crc >> 8);
    EXPECT_EQ(crc16_modbus(frame.data(), frame.size()), 0x0000);
  }
}

TEST(put_crc, fills_the_room_left_at_the_end_of_a_frame_built_in_place) {
  std::array<std::uint8_t, 8> request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xEE, 0xEE};
  // A span has its last two bytes overwritten, and the CRC covers only those before them; the 0xEE
  // bytes show that the old content does not count. A vector passed as it is grows by two bytes
  // instead.
  put_crc(std::span(request));
  EXPECT_EQ(request, (std::array<std::uint8_t, 8>{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
  std::vector<std::uint8_t> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
  put_crc(std::span(digits));
  EXPECT_EQ(digits[9], 0x37);
  EXPECT_EQ(digits[10], 0x4B);
  std::vector<std::uint8_t> appended{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  put_crc(appended);
  EXPECT_EQ(appended, digits);
}

}  // namespace
}  // namespace rtusim::modbus
