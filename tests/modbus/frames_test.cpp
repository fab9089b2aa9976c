/*
 * Checks whole frames, byte for byte with their CRC, for exceptions, answers to writes and write
 * requests.
 */
#include "modbus/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frames.h"

namespace rtusim::modbus {
namespace {

using test::bytes;
using test::hex;

TEST(frames, exceptions_and_write_answers_carry_their_crc) {
  EXPECT_EQ(hex(exception_response(0x01, 0x03, 0x02)), "018302c0f1");
  EXPECT_EQ(hex(exception_response(0x0A, 0x10, 0x03)), "0a90037dc3");
  const bytes write = test::with_crc({0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0, 1, 0, 2});
  // The answer repeats the request's first 6 bytes, without the byte count and data, under a CRC
  // of its own.
  EXPECT_EQ(hex(write_response(write)), "0110000100021008");
  EXPECT_TRUE(crc_checks(write));
  bytes broken = write;
  broken.back() ^= 0x01;
  EXPECT_FALSE(crc_checks(broken));
}

TEST(frames, write_requests_as_modbus_lays_them_out) {
  const std::vector<std::uint16_t> one{1};
  const std::vector<std::uint16_t> ten_coils{1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
  const std::vector<std::uint16_t> two{0x000A, 0x0102};
  EXPECT_EQ(hex(make_write_request(0x11, 5, 0x00AC, one)), "110500acff004e8b");
  const std::vector<std::uint16_t> three{3};
  EXPECT_EQ(hex(make_write_request(0x11, 6, 0x0001, three)), "1106000100039a9b");
  // Coils are packed from the lowest bit: the first eight, 1 0 1 1 0 0 1 1, make 0xCD, and the
  // last two, 1 0, make 0x01.
  EXPECT_EQ(hex(make_write_request(0x11, 15, 0x0013, ten_coils)), "110f0013000a02cd01bf0b");
  EXPECT_EQ(hex(make_write_request(0x01, 16, 0x0000, two)), "01100000000204000a010253fc");
}

}  // namespace
}  // namespace rtusim::modbus
