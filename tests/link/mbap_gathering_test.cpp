#include "link/mbap_gathering.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "modbus/mbap.h"
#include "support/frames.h"

namespace rtusim::link {
namespace {

using test::bytes;
using test::hex;
using test::joined;
using test::part;

struct gathering_case {
  const char* name;
  std::vector<bytes> pieces;          // the receives, in order
  std::vector<std::string> gathered;  // in order; "?" before a dropped header, "!" a lost one
  std::string held;                   // what is held at the end
};

// A read of 2 holding registers from unit 1, transaction 0x0102; its length field is 6.
const bytes read_frame{0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
// A write of one register, transaction 0x0103.
const bytes write_frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x05, 0x00, 0x07};

TEST(take_mbap_request, gathers_good_frames_drops_wrong_ones_and_loses_step_on_a_bad_length) {
  bytes wrong_protocol = read_frame;
  wrong_protocol[3] = 0x01;
  bytes too_short = read_frame;
  too_short[5] = 0x01;  // the unit alone, no function
  bytes too_long = read_frame;
  too_long[4] = 0x01;  // 0x106 = 262, past 254
  bytes longest{0x00, 0x09, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x10};
  longest.resize(modbus::max_mbap_frame_length, 0xAA);
  std::vector<bytes> byte_by_byte;
  for (const std::uint8_t b : read_frame) byte_by_byte.push_back({b});
  const gathering_case cases[] = {
      {"good", {read_frame}, {hex(read_frame)}, ""},
      {"the longest frame", {longest}, {hex(longest)}, ""},
      {"split inside the header",
       {part(read_frame, 0, 4), part(read_frame, 4, 12)},
       {hex(read_frame)},
       ""},
      {"split inside the PDU",
       {part(read_frame, 0, 9), part(read_frame, 9, 12)},
       {hex(read_frame)},
       ""},
      {"byte by byte", byte_by_byte, {hex(read_frame)}, ""},
      {"two in one receive",
       {joined({read_frame, write_frame})},
       {hex(read_frame), hex(write_frame)},
       ""},
      {"one and the start of the next",
       {joined({read_frame, part(write_frame, 0, 8)})},
       {hex(read_frame)},
       "0103000000060106"},
      {"wrong protocol id: passed over by its length, the next one taken",
       {joined({wrong_protocol, write_frame})},
       {"?" + hex(part(wrong_protocol, 0, 7)), hex(write_frame)},
       ""},
      {"wrong protocol id split: its rest passed over in the next receive",
       {part(wrong_protocol, 0, 9), joined({part(wrong_protocol, 9, 12), write_frame})},
       {"?" + hex(part(wrong_protocol, 0, 7)), hex(write_frame)},
       ""},
      {"length too short: the rest of the receive is lost",
       {joined({too_short, write_frame})},
       {"!" + hex(part(too_short, 0, 7))},
       ""},
      {"length beyond the longest PDU",
       {joined({too_long, write_frame})},
       {"!" + hex(part(too_long, 0, 7))},
       ""},
  };
  for (const gathering_case& c : cases) {
    SCOPED_TRACE(c.name);
    mbap_gatherer gatherer;
    std::vector<std::string> taken;
    for (const bytes& piece : c.pieces) {
      std::span<const std::uint8_t> input(piece);
      std::span<const std::uint8_t> frame;
      for (mbap_gathered g;
           (g = take_mbap_request(gatherer, input, frame)) != mbap_gathered::more_needed;) {
        const std::string text = hex(bytes(frame.begin(), frame.end()));
        taken.push_back(g == mbap_gathered::request   ? text
                        : g == mbap_gathered::dropped ? "?" + text
                                                      : "!" + text);
      }
      EXPECT_TRUE(input.empty()) << "every byte is taken, held, passed over or dropped";
    }
    EXPECT_EQ(taken, c.gathered);
    const auto held = held_bytes(gatherer);
    EXPECT_EQ(hex(bytes(held.begin(), held.end())), c.held);
  }
}

TEST(mbap, reads_the_header_and_converts_to_and_from_rtu) {
  const modbus::mbap_frame frame = modbus::mbap(read_frame);
  EXPECT_EQ(frame.state, modbus::mbap_state::good);
  EXPECT_EQ(frame.header.transaction, 0x0102);
  EXPECT_EQ(frame.header.protocol, 0);
  EXPECT_EQ(frame.header.length, 6);
  EXPECT_EQ(frame.header.unit, 1);
  EXPECT_EQ(frame.length, 12U);
  EXPECT_EQ(modbus::mbap(part(read_frame, 0, 11)).state, modbus::mbap_state::incomplete);
  EXPECT_EQ(modbus::mbap(part(read_frame, 0, 6)).length, 0U);

  std::array<std::uint8_t, modbus::max_mbap_length_field + 2> rtu{};
  const std::size_t length = modbus::rtu_of_mbap(read_frame, rtu);
  const bytes expected_rtu = test::with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  EXPECT_EQ(hex(bytes(rtu.begin(), rtu.begin() + static_cast<std::ptrdiff_t>(length))),
            hex(expected_rtu));

  // An answer of two registers goes back under the request's transaction, without its CRC.
  bytes mbap_answer;
  modbus::append_mbap_of_rtu(mbap_answer, 0x0102,
                             test::with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B}));
  EXPECT_EQ(hex(mbap_answer), "010200000007010304000a000b");
}

}  // namespace
}  // namespace rtusim::link
