#include "link/request_gathering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frames.h"

namespace rtusim::link {
namespace {

using test::bytes;
using test::hex;

struct gathering_case {
  const char* name;
  std::vector<bytes> pieces;          // the receives, in order
  std::vector<std::string> requests;  // what is taken, in hexadecimal, in order
  std::string held;                   // what is held at the end
};

bytes counting(std::uint8_t from, std::size_t count) {
  bytes piece;
  for (std::size_t k = 0; k < count; ++k) piece.push_back(static_cast<std::uint8_t>(from + k));
  return piece;
}

TEST(take_request, gathers_requests_across_receives) {
  const std::string first = "0102030405060708";
  const std::string second = "090a0b0c0d0e0f10";
  const std::vector<gathering_case> cases = {
      {"one request", {counting(1, 8)}, {first}, ""},
      {"nothing yet", {}, {}, ""},
      {"an empty receive", {{}}, {}, ""},
      {"split 3 + 5", {counting(1, 3), counting(4, 5)}, {first}, ""},
      {"byte by byte", {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}, {first}, "09"},
      {"two in one receive", {counting(1, 16)}, {first, second}, ""},
      {"one and a half, then the rest", {counting(1, 12), counting(13, 4)}, {first, second}, ""},
      {"the start of one held", {counting(1, 7)}, {}, "01020304050607"},
      {"a whole one and a start", {counting(1, 10)}, {first}, "090a"},
      {"a start completed by a receive that brings more",
       {counting(1, 5), counting(6, 13)},
       {first, second},
       "1112"},
  };
  for (const gathering_case& c : cases) {
    SCOPED_TRACE(c.name);
    request_gatherer gatherer;
    std::vector<std::string> taken;
    for (const bytes& piece : c.pieces) {
      std::span<const std::uint8_t> input(piece);
      modbus::request_frame request;
      while (take_request(gatherer, input, request))
        taken.push_back(hex(bytes(request.begin(), request.end())));
      EXPECT_TRUE(input.empty()) << "every byte is taken or held";
    }
    EXPECT_EQ(taken, c.requests);
    const auto held = held_bytes(gatherer);
    EXPECT_EQ(hex(bytes(held.begin(), held.end())), c.held);
  }
}

TEST(take_request, gathers_requests_as_long_as_their_function_makes_them) {
  // A write of two registers: unit 1, function 16, address 0, quantity 2, byte count 4, data, CRC.
  const bytes write =
      test::with_crc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02});
  const bytes read = test::with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  const auto part = [](const bytes& b, std::size_t from, std::size_t to) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const auto joined = [](bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<bytes> byte_by_byte;
  for (const std::uint8_t b : write) byte_by_byte.push_back({b});
  const std::vector<gathering_case> cases = {
      {"a write whole", {write}, {hex(write)}, ""},
      {"split before its byte count", {part(write, 0, 6), part(write, 6, 13)}, {hex(write)}, ""},
      {"split in its data", {part(write, 0, 9), part(write, 9, 13)}, {hex(write)}, ""},
      {"byte by byte", byte_by_byte, {hex(write)}, ""},
      {"a read and a write merged", {joined(read, write)}, {hex(read), hex(write)}, ""},
      {"a write and the start of a read",
       {joined(write, part(read, 0, 3))},
       {hex(write)},
       "010300"},
      {"the header of a write held", {part(write, 0, 7)}, {}, "01100000000204"},
      {"a read as before", {read}, {hex(read)}, ""},
  };
  for (const gathering_case& c : cases) {
    SCOPED_TRACE(c.name);
    sized_request_gatherer gatherer;
    std::vector<std::string> taken;
    for (const bytes& piece : c.pieces) {
      std::span<const std::uint8_t> input(piece);
      std::span<const std::uint8_t> request;
      while (take_request(gatherer, input, request)) {
        taken.push_back(hex(bytes(request.begin(), request.end())));
      }
      EXPECT_TRUE(input.empty()) << "every byte is taken or held";
    }
    EXPECT_EQ(taken, c.requests);
    const auto held = held_bytes(gatherer);
    EXPECT_EQ(hex(bytes(held.begin(), held.end())), c.held);
  }
}

}  // namespace
}  // namespace rtusim::link
