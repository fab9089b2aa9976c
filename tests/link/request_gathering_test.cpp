/*
 * Feeds receives to take_request piece by piece and checks which whole requests come out, which
 * bytes are given back as starting no request, and which stay held. The tests hand tables of cases
 * to expect_gathered, which keeps one request_gatherer through the pieces of a case, since a
 * request may begin in one receive and end in another. Frames are compared as hexadecimal text.
 */
#include "link/request_gathering.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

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
  std::vector<std::string> requests;  // what is taken, in hexadecimal, in order; "?" before the
                                      // bytes given back as no request
  std::string held;                   // what is held at the end
};

void expect_gathered(const std::vector<gathering_case>& cases) {
  for (const gathering_case& c : cases) {
    SCOPED_TRACE(c.name);
    // One gatherer lasts for a whole case, so bytes held from one piece are there for the next; a
    // new one for the next case keeps leftovers from spilling over.
    request_gatherer gatherer;
    std::vector<std::string> taken;
    for (const bytes& piece : c.pieces) {
      std::span<const std::uint8_t> input(piece);
      std::span<const std::uint8_t> frame;
      // One receive can complete several requests, so the call is repeated until it reports
      // more_needed. The check after the loop relies on these calls moving input past the bytes
      // they used.
      for (gathered g; (g = take_request(gatherer, input, frame)) != gathered::more_needed;) {
        const std::string text = hex(bytes(frame.begin(), frame.end()));
        taken.push_back(g == gathered::request ? text : "?" + text);
      }
      EXPECT_TRUE(input.empty()) << "every byte is taken, held or given back";
    }
    EXPECT_EQ(taken, c.requests);
    const auto held = held_bytes(gatherer);
    EXPECT_EQ(hex(bytes(held.begin(), held.end())), c.held);
  }
}

// Reads of 8 bytes, as a server polls, with their CRC left as counting bytes: the gathering never
// looks at a known request's CRC.
TEST(take_request, gathers_reads_across_receives) {
  const bytes first{1, 3, 3, 4, 5, 6, 7, 8};
  const bytes second{9, 3, 11, 12, 13, 14, 15, 16};
  const bytes both = joined({first, second});
  std::vector<bytes> byte_by_byte;
  // The ninth byte starts a second request, so one byte is still held at the end of that case.
  for (const std::uint8_t b : joined({first, {9}})) byte_by_byte.push_back({b});
  expect_gathered({
      {"one request", {first}, {hex(first)}, ""},
      {"nothing yet", {}, {}, ""},
      {"an empty receive", {{}}, {}, ""},
      {"split 3 + 5", {part(first, 0, 3), part(first, 3, 8)}, {hex(first)}, ""},
      {"byte by byte", byte_by_byte, {hex(first)}, "09"},
      {"two in one receive", {both}, {hex(first), hex(second)}, ""},
      {"one and a half, then the rest",
       {part(both, 0, 12), part(both, 12, 16)},
       {hex(first), hex(second)},
       ""},
      {"the start of one held", {part(first, 0, 7)}, {}, "01030304050607"},
      {"a whole one and a start", {part(both, 0, 10)}, {hex(first)}, "0903"},
      {"a start completed by a receive that brings more",
       {part(both, 0, 5), joined({part(both, 5, 16), {1, 3}})},
       {hex(first), hex(second)},
       "0103"},
  });
}

// A write by function 16 states its length in its seventh byte: 7 bytes up to the count, 4 of data
// and 2 of CRC make 13. A split after six bytes leaves the length unknown; a split after nine
// leaves it known but the data short.
TEST(take_request, gathers_requests_as_long_as_their_function_makes_them) {
  // A write of two registers: unit 1, function 16, address 0, quantity 2, byte count 4, data, CRC.
  const bytes write =
      test::with_crc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02});
  const bytes read = test::with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  std::vector<bytes> byte_by_byte;
  for (const std::uint8_t b : write) byte_by_byte.push_back({b});
  expect_gathered({
      {"a write whole", {write}, {hex(write)}, ""},
      {"split before its byte count", {part(write, 0, 6), part(write, 6, 13)}, {hex(write)}, ""},
      {"split in its data", {part(write, 0, 9), part(write, 9, 13)}, {hex(write)}, ""},
      {"byte by byte", byte_by_byte, {hex(write)}, ""},
      {"a read and a write merged", {joined({read, write})}, {hex(read), hex(write)}, ""},
      {"a write and the start of a read",
       {joined({write, part(read, 0, 3)})},
       {hex(write)},
       "010300"},
      {"the header of a write held", {part(write, 0, 7)}, {}, "01100000000204"},
  });
}

// Requests other than 8 bytes long, sent back to back with reads, as masters such as libmodbus send
// them: the read after each is still a request of its own.
TEST(take_request, keeps_the_stream_in_step_after_requests_of_other_lengths) {
  const bytes read = test::with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  // With their CRC these three are 4, 4 and 7 bytes long. Taking 8 bytes for the first would
  // swallow half of the read behind it.
  const bytes report_server_id = test::with_crc({0x01, 0x11});
  const bytes exception_status = test::with_crc({0x01, 0x07});
  const bytes device_identification = test::with_crc({0x01, 0x2B, 0x0E, 0x01, 0x00});
  expect_gathered({
      {"17 then a read",
       {joined({report_server_id, read})},
       {hex(report_server_id), hex(read)},
       ""},
      {"7 then a read, split inside the read",
       {joined({exception_status, part(read, 0, 3)}), part(read, 3, 8)},
       {hex(exception_status), hex(read)},
       ""},
      {"43 then a read",
       {device_identification, read},
       {hex(device_identification), hex(read)},
       ""},
  });
}

TEST(take_request, gives_back_what_starts_no_request_and_starts_again_at_the_next_receive) {
  const bytes read = test::with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  // Nothing tells where a request of function 0x41 ends, so the rest of its receive is given back
  // with it, even a good read.
  const bytes unknown{0x01, 0x41, 0x00, 0x00, 0x00, 0x01, 0x02};
  // Longer than modbus::max_request_length: one entry of that length is expected, yet input must
  // end empty, so the remainder is neither reported nor held.
  bytes flood(1000, 0x41);
  flood[0] = 0x01;
  expect_gathered({
      {"an unknown code, then a read in the next receive",
       {unknown, read},
       {"?" + hex(unknown), hex(read)},
       ""},
      {"a read, then an unknown code and what follows it in the same receive",
       {joined({read, unknown, read})},
       {hex(read), "?" + hex(joined({unknown, read}))},
       ""},
      {"held bytes that turn out to start no request",
       {{0x01}, joined({{0x64, 0x00}, read})},
       {
           "?" + hex(joined({{0x01, 0x64, 0x00}, read})),
       },
       ""},
      {"a long stray receive is given back up to a request's length",
       {flood, read},
       {"?" + hex(part(flood, 0, modbus::max_request_length)), hex(read)},
       ""},
  });
}

}  // namespace
}  // namespace rtusim::link
