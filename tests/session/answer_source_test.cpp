/*
 * Checks that random_pairs answers Modbus reads with the bytes that glibc's rand() gives from the
 * same seed. The tests seed both sides alike, build the expected data from rand() with a helper,
 * and compare whole frames with their CRC. rand() keeps one state for the whole process, so
 * expected data has to be drawn in the order in which the source answers, with no other rand()
 * call in between.
 */
#include "session/answer_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/frames.h"

namespace rtusim::session {
namespace {

using test::bytes;

// glibc's own rand() is the judge; another C library's rand() makes another sequence.
#ifdef __GLIBC__
// The C library's own rand() after srand(seed) judges the draws: one a pair, its low byte the
// value, with 0 sent as 0xFF.
bytes pairs_from_rand(std::size_t count) {
  bytes data;
  for (std::size_t k = 0; k < count; k += 2) {
    const auto value = static_cast<std::uint8_t>(std::rand() & 0xFF);
    data.push_back(0x00);
    // An odd count still uses a draw for its last byte but drops the value: a count of 3 gives 00,
    // a value and 00 from two draws, and the next answer goes on from the third.
    if (k + 1 < count) data.push_back(value == 0 ? 0xFF : value);
  }
  return data;
}

TEST(random_pairs, answers_reads_with_the_c_librarys_sequence) {
  constexpr unsigned seed = 1797854400;
  random_pairs source(seed);
  std::srand(seed);
  struct read_case {
    const char* name;
    bytes request;
    std::size_t data;
  };
  const std::vector<read_case> cases = {
      {"two holding registers", test::with_crc({1, 3, 0, 0, 0, 2}), 4},
      {"ten coils: two bytes, one draw", test::with_crc({5, 1, 0, 0x13, 0, 10}), 2},
      {"nine discrete inputs", test::with_crc({1, 2, 0, 0, 0, 9}), 2},
      {"three input registers", test::with_crc({1, 4, 0, 0, 0, 3}), 6},
      {"17 coils: three bytes, the last pair cut short", test::with_crc({1, 1, 0, 0, 0, 17}), 3},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes expected{c.request[0], c.request[1], static_cast<std::uint8_t>(c.data)};
    const bytes data = pairs_from_rand(c.data);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(source.answer(c.request, {}), test::with_crc(expected));
  }
}

TEST(random_pairs, leaves_other_requests_unanswered_without_a_draw) {
  constexpr unsigned seed = 7;
  random_pairs source(seed);
  const std::vector<bytes> unanswered = {
      test::with_crc({1, 6, 0, 1, 0, 3}),
      test::with_crc({1, 1, 0, 0, 0, 0}),
      test::with_crc({1, 16, 0, 0, 0, 1, 2, 0, 5}),
      test::with_crc({1, 17}),
  };
  for (const bytes& request : unanswered) {
    SCOPED_TRACE(test::hex(request));
    EXPECT_TRUE(source.answer(request, {}).empty());
  }
  // Seeding only now puts rand() at its first value. Had one of the four requests above used a
  // draw, the source would be further on and the data would differ.
  std::srand(seed);
  const bytes data = pairs_from_rand(2);
  EXPECT_EQ(source.answer(test::with_crc({1, 3, 0, 0, 0, 1}), {}),
            test::with_crc({1, 3, 2, data[0], data[1]}))
      << "the first answer has the first draw";
}

#endif

}  // namespace
}  // namespace rtusim::session
