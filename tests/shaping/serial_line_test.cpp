/*
 * Checks how serial_pieces cuts an answer into pieces and how long each piece waits after the one
 * before. Both tests collect sizes and pauses in microseconds and compare the lists whole. The
 * first passes plain bytes, the second passes pieces that already carry pauses of their own.
 */
#include "shaping/serial_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace rtusim::shaping {
namespace {

TEST(serial_pieces, takes_the_time_of_the_bytes_on_the_line) {
  struct timing_case {
    const char* name;
    serial_line line;
    std::size_t answer_bytes;
    std::vector<std::size_t> sizes;
    std::vector<long long> pauses_us;
  };
  // The expected pauses are differences between rounded end times. At 9600 baud and 10 bits a
  // byte, 4, 8 and 9 bytes end at 4167, 8333 and 9375 us, hence 4167, 4166 and 1042.
  const std::vector<timing_case> cases = {
      {"9600 8N1, whole: 1.0417 ms a byte", {9600, 10, 0}, 9, {9}, {9375}},
      {"9600 8E1: 11 bits a byte", {9600, 11, 0}, 9, {9}, {10313}},
      {"115200 8N1", {115200, 10, 0}, 255, {255}, {22135}},
      {"packed by 4: each piece once its last byte is in",
       {9600, 10, 4},
       9,
       {4, 4, 1},
       {4167, 4166, 1042}},
      {"an answer shorter than the packing", {9600, 10, 64}, 9, {9}, {9375}},
  };
  for (const timing_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> answer(c.answer_bytes, 0xAB);
    std::vector<std::size_t> sizes;
    std::vector<long long> pauses;
    long long total = 0;
    for (const auto& piece : serial_pieces(c.line, answer)) {
      sizes.push_back(piece.bytes.size());
      pauses.push_back(piece.after.count());
      total += piece.after.count();
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(pauses, c.pauses_us);
    // Rounding each pause alone would drift: 4167 + 4167 + 1042 is 9376, not 9375.
    EXPECT_EQ(total, std::llround(1e6 * c.line.bits_per_byte * static_cast<double>(c.answer_bytes) /
                                  c.line.baud))
        << "the pieces add up to the whole answer's time";
  }
}

TEST(serial_pieces, times_each_piece_of_a_faulty_answer_after_its_own_pause) {
  using std::chrono::microseconds;
  // An answer a fault delayed by 50 ms and split in two with a 20 ms gap, on a 9600 8N1 line
  // that packs 4 bytes a piece.
  const std::vector<timed_piece> pieces = {
      {microseconds{50000}, std::vector<std::uint8_t>(5, 0x01)},
      {microseconds{20000}, std::vector<std::uint8_t>(2, 0x02)},
      {microseconds{7}, {}},
  };
  std::vector<std::size_t> sizes;
  std::vector<long long> pauses;
  for (const auto& piece : serial_pieces(serial_line{9600, 10, 4}, pieces)) {
    sizes.push_back(piece.bytes.size());
    pauses.push_back(piece.after.count());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 1, 2})) << "an empty piece leaves nothing";
  // The line's time starts anew with each timed piece: 5 bytes end at 5208 us, so the fifth waits
  // 5208 - 4167 = 1041, and 2 bytes take 2083.
  EXPECT_EQ(pauses, (std::vector<long long>{50000 + 4167, 1041, 20000 + 2083}));
}

}  // namespace
}  // namespace rtusim::shaping
