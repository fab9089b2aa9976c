/*
 * Checks that a request's length can be told from its first bytes, which is what lets a stream be
 * cut into requests. One sample request for each row of the function table is measured, then codes
 * outside the table, then the longest length a byte count can give.
 */
#include "modbus/functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frames.h"

namespace rtusim::modbus {
namespace {

using test::bytes;

// The standard requests, each whole as a master sends it: the table gives each its length from
// its first bytes, and never one longer than the request.
TEST(request_length, knows_the_standard_requests) {
  struct standard_request {
    const char* name;
    bytes request;  // without its CRC
  };
  const std::vector<standard_request> requests = {
      {"01 read coils", {0x01, 0x01, 0x00, 0x00, 0x00, 0x0A}},
      {"02 read discrete inputs", {0x01, 0x02, 0x00, 0x00, 0x00, 0x0A}},
      {"03 read holding registers", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02}},
      {"04 read input registers", {0x01, 0x04, 0x00, 0x00, 0x00, 0x02}},
      {"05 write single coil", {0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}},
      {"06 write single register", {0x01, 0x06, 0x00, 0x01, 0x00, 0x03}},
      {"07 read exception status", {0x01, 0x07}},
      {"08 diagnostics, return query data", {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37}},
      {"11 get comm event counter", {0x01, 0x0B}},
      {"12 get comm event log", {0x01, 0x0C}},
      {"15 write multiple coils", {0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
      {"16 write multiple registers",
       {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"17 report server id", {0x01, 0x11}},
      {"20 read file record",
       {0x01, 0x14, 0x0E, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x06, 0x00, 0x03, 0x00, 0x09,
        0x00, 0x02}},
      {"21 write file record",
       {0x01, 0x15, 0x0D, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x03, 0x06, 0xAF, 0x04, 0xBE, 0x10,
        0x0D}},
      {"22 mask write register", {0x01, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {"23 read/write multiple registers",
       {0x01, 0x17, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0x00, 0xFF, 0x00, 0xFF,
        0x00, 0xFF}},
      {"24 read fifo queue", {0x01, 0x18, 0x04, 0xDE}},
      {"43/14 read device identification", {0x01, 0x2B, 0x0E, 0x01, 0x00}},
  };
  // A row added to the table fails here until a sample request for it is added above.
  ASSERT_EQ(requests.size(), function_table.size()) << "one request for every row";
  for (const standard_request& r : requests) {
    SCOPED_TRACE(r.name);
    const bytes request = test::with_crc(r.request);
    // Fed one byte at a time, the length is told as soon as the bytes that tell it are in.
    request_length_result length{length_state::too_few_bytes, 0};
    std::size_t fed = 0;
    // While bytes are lacking, the result's length says how many are needed before asking again,
    // and fed jumps to that number. It must grow each time, or the loop would not end, and it must
    // stay below the request's size, which also keeps first(fed) within the request.
    while (length.state == length_state::too_few_bytes) {
      ASSERT_LT(fed, request.size()) << "told before the request ends";
      length = request_length(std::span(request).first(fed));
      if (length.state == length_state::too_few_bytes) {
        EXPECT_GT(length.length, fed);
        fed = length.length;
      }
    }
    EXPECT_EQ(length.state, length_state::known);
    // The length includes the CRC: a request of function 7 is 4 bytes, and the file record read is
    // 3 + 14 + 2 = 19.
    EXPECT_EQ(length.length, request.size());
  }
}

TEST(request_length, cannot_measure_what_the_table_does_not_know) {
  // 0x83 is function 3 with the exception bit set, as an answer carries it, so it is no request.
  for (const int code : {0x00, 0x09, 0x2A, 0x41, 0x83, 0xFF}) {
    SCOPED_TRACE(code);
    const bytes start{0x01, static_cast<std::uint8_t>(code), 0x00};
    EXPECT_EQ(request_length(start).state, length_state::unknown_function);
  }
  // The unit number alone names no function yet, so this is a wait and not a refusal.
  EXPECT_EQ(request_length(bytes{0x01}).state, length_state::too_few_bytes);
}

TEST(request_length, the_longest_counted_request_fits) {
  // The byte count is at index 10 and at its largest: 11 bytes up to and including it, 255 of data
  // and 2 of CRC make 268. A buffer of max_request_length must hold this.
  const bytes start{0x01, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  const request_length_result length = request_length(start);
  EXPECT_EQ(length.state, length_state::known);
  EXPECT_EQ(length.length, max_request_length);
}

}  // namespace
}  // namespace rtusim::modbus
