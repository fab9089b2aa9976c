/*
 * Pins down the master's side of an exchange: building a read request, judging the bytes that came
 * back, and turning a frame into values. The request goes along with the answer for judging and
 * decoding, because an answer does not carry the quantity that was asked for. Frames with a wrong
 * unit, function or byte count are closed by with_crc, so that a bad CRC does not hide the fault
 * under test. Single values are compared with the whole list.
 */
#include "modbus/master.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modbus/crc16.h"
#include "support/frames.h"

namespace rtusim::modbus {
namespace {

using test::bytes;
using test::with_crc;

TEST(make_read_request, carries_the_fields_and_their_crc) {
  EXPECT_EQ(make_read_request(1, 3, 0, 2),
            (request_frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
  const request_frame request = make_read_request(247, 1, 0x1234, 0xABCD);
  EXPECT_EQ(bytes(request.begin(), request.begin() + 6), (bytes{247, 1, 0x12, 0x34, 0xAB, 0xCD}));
  // A CRC taken over a frame and its own CRC, low byte first, comes to 0, so this proves the last
  // two bytes without knowing them.
  EXPECT_EQ(crc16_modbus(request.data(), request.size()), 0);
}

struct answer_case {
  const char* name;
  request_frame request;
  bytes stream;
  answer_status status;
  // Bytes the answer takes from the front of the stream: 0 while it is incomplete, but the whole
  // frame for a rejected one too.
  std::size_t length;
};

TEST(read_answer, judges_the_front_of_the_stream) {
  const request_frame holding = make_read_request(1, 3, 0, 2);
  const request_frame coils = make_read_request(1, 1, 0, 10);
  const bytes good = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B});
  bytes good_then_more = good;
  good_then_more.push_back(0x2A);
  bytes bad_crc = good;
  // Byte 8 is the last of nine: three of header, four of data, two of CRC.
  bad_crc[8] ^= 0x01;
  bytes big = with_crc([] {
    bytes frame{0x01, 0x03, 0x90};
    // 200 registers are 400 data bytes, and 400 - 256 = 144 = 0x90 is what fits in the count byte;
    // 3 + 400 bytes here and two of CRC make 405.
    frame.resize(403, 0x00);
    return frame;
  }());
  const std::vector<answer_case> cases = {
      {"good", holding, good, answer_status::good, 9},
      {"good, more behind it", holding, good_then_more, answer_status::good, 9},
      {"one byte short", holding, bytes(good.begin(), good.end() - 1), answer_status::incomplete,
       0},
      {"empty", holding, {}, answer_status::incomplete, 0},
      {"bad crc", holding, bad_crc, answer_status::bad_crc, 9},
      {"wrong unit", holding, with_crc({0x02, 0x03, 0x04, 0, 1, 0, 2}), answer_status::wrong_unit,
       9},
      {"wrong function", holding, with_crc({0x01, 0x04, 0x04, 0, 1, 0, 2}),
       answer_status::wrong_function, 9},
      {"bad byte count", holding, with_crc({0x01, 0x03, 0x05, 0, 1, 0, 2}),
       answer_status::bad_byte_count, 9},
      {"byte count wraps above 255, read by length", make_read_request(1, 3, 0, 200), big,
       answer_status::good, 405},
      {"coils", coils, with_crc({0x01, 0x01, 0x02, 0x00, 0x05}), answer_status::good, 7},
      {"exception", holding, with_crc({0x01, 0x83, 0x02}), answer_status::exception, 5},
      {"exception with bad crc",
       holding,
       {0x01, 0x83, 0x02, 0x00, 0x00},
       answer_status::bad_crc,
       5},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.name);
    const answer result = read_answer(c.request, c.stream);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.length, c.length);
  }
}

TEST(answer_values, decodes_registers_and_bits) {
  const bytes registers = with_crc({0x01, 0x03, 0x04, 0x01, 0x02, 0x00, 0xFF});
  EXPECT_EQ(answer_values(make_read_request(1, 3, 0, 2), registers),
            (std::vector<std::uint16_t>{0x0102, 0x00FF}));
  // Coils pack from the lowest bit of the first byte.
  const bytes coils = with_crc({0x01, 0x01, 0x02, 0b10110001, 0b00000010});
  EXPECT_EQ(answer_values(make_read_request(1, 1, 0, 10), coils),
            (std::vector<std::uint16_t>{1, 0, 0, 0, 1, 1, 0, 1, 0, 1}));
  EXPECT_TRUE(answer_values(make_read_request(1, 3, 0, 2), bytes{0x01, 0x03}).empty())
      << "a short frame has no values";
}

TEST(answer_value, gives_each_value_as_the_list_does) {
  const std::vector<std::pair<request_frame, bytes>> cases = {
      {make_read_request(1, 4, 0, 3),
       with_crc({0x01, 0x04, 0x06, 0xAB, 0xCD, 0x00, 0x01, 0x80, 0x00})},
      {make_read_request(1, 2, 0, 11), with_crc({0x01, 0x02, 0x02, 0b01010101, 0b00000110})},
  };
  for (const auto& [request, frame] : cases) {
    SCOPED_TRACE(static_cast<int>(request[1]));
    const std::vector<std::uint16_t> values = answer_values(request, frame);
    // An empty list would let the loop below pass without comparing anything.
    ASSERT_FALSE(values.empty());
    for (std::size_t k = 0; k < values.size(); ++k) {
      EXPECT_EQ(answer_value(request, frame, k), values[k]) << "value " << k;
    }
  }
  EXPECT_EQ(answer_value(cases[0].first, cases[0].second, 0), 0xABCD);
  // Value 10 is bit 2 of the second byte, since 10 = 8 + 2, and 0b00000110 has that bit set.
  EXPECT_EQ(answer_value(cases[1].first, cases[1].second, 10), 1);
  EXPECT_EQ(answer_value(cases[1].first, cases[1].second, 8), 0);
}

}  // namespace
}  // namespace rtusim::modbus
