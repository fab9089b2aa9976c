/*
 * Checks append_hex against a slow reference that prints each byte with %02x, first over short
 * slices at four offsets and then over all 256 byte values.
 */
#include "modbus/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace rtusim::modbus {
namespace {

std::string printf_hex(const std::vector<std::uint8_t>& data) {
  std::string text;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (const std::uint8_t byte : data) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(append_hex, matches_printf_for_every_byte_and_length) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint8_t>(255 - k);
  // Every length up to 40 from several starts, so that whole blocks, tails and unaligned data meet.
  for (std::size_t start = 0; start < 4; ++start) {
    for (std::size_t length = 0; length <= 40; ++length) {
      SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(length));
      const std::vector<std::uint8_t> data(all.begin() + static_cast<long>(start),
                                           all.begin() + static_cast<long>(start + length));
      // Text already present must survive, since append_hex adds to the string.
      std::string out = "cmd:";
      append_hex(out, data.data(), data.size());
      ASSERT_EQ(out, "cmd:" + printf_hex(data));
    }
  }
  // The slices end at index 42, value 213, so this run covers the lower values.
  std::string out;
  append_hex(out, all.data(), all.size());
  EXPECT_EQ(out, printf_hex(all));
}

}  // namespace
}  // namespace rtusim::modbus
