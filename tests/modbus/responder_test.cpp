/*
 * Checks how a read request becomes a response frame of header, data and CRC, or an empty frame
 * when the function or quantity gets no answer. The data come from a fill callback, which lets
 * most tests replace the random generator with a known sequence and predict each byte. Two
 * properties are held apart: which bytes a draw produces, and how many draws a frame uses up,
 * since the latter decides what the next frame contains. The last tests return to the real
 * generator and tie it to its seed and, on glibc, to rand().
 */
#include "modbus/responder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "modbus/crc16.h"
#include "modbus/random.h"
#include "support/frames.h"

namespace rtusim::modbus {
namespace {

// Builds the response with the default pattern of pairs, drawing from draw instead of a generator.
template <typename Draw>
response_frame build_with_draws(const request_frame& request, Draw&& draw) {
  // build_response needs a generator to pass on, but the lambda below ignores it and takes its
  // values from draw.
  random_state unused;
  return build_response(
      request,
      [&draw](const request_frame&, std::span<std::uint8_t> data, random_state&) {
        write_random_pairs(data, draw);
      },
      unused);
}

// Draws 1, 2, 3, ... and counts them.
struct counting_draws {
  int drawn = 0;
  int operator()() { return ++drawn; }
};

// The value a draw becomes in the frame: its low byte, with 0 shown as 0xFF.
std::uint8_t data_value(int draw) {
  // Masking keeps the low eight bits of a negative too: -256 gives 0 and so 0xFF, -2 gives 0xFE.
  const auto low = static_cast<std::uint8_t>(draw & 0xFF);
  return low == 0 ? 0xFF : low;
}

// The default CRC is the same for every set of fields, and such requests still get answers, so
// build_response does not judge it.
request_frame request(std::uint8_t unit, std::uint8_t function, std::uint16_t address,
                      std::uint16_t quantity, std::uint16_t crc = 0xBEEF) {
  return {unit,
          function,
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address & 0xFF),
          static_cast<std::uint8_t>(quantity >> 8),
          static_cast<std::uint8_t>(quantity & 0xFF),
          static_cast<std::uint8_t>(crc >> 8),
          static_cast<std::uint8_t>(crc & 0xFF)};
}

struct response_case {
  const char* name;
  request_frame req;
  std::size_t length;  // 0: no response
  // Low byte of the data length: 200 registers are 400 bytes, which shows as 400 - 256 = 0x90
  // while the frame holds all 400.
  std::uint8_t byte_count;
};

TEST(build_response, frame_shape_by_function_and_quantity) {
  const std::vector<response_case> cases = {
      {"read two holding registers", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}, 9, 4},
      {"input register q=1", request(1, 4, 0, 1), 7, 2},
      {"coils q=1", request(1, 1, 0, 1), 6, 1},
      {"coils q=7", request(1, 1, 0, 7), 6, 1},
      {"coils q=8", request(1, 1, 0, 8), 6, 1},
      {"coils q=10", request(1, 1, 0, 10), 7, 2},
      {"discrete inputs q=9", request(1, 2, 0, 9), 7, 2},
      {"holding q=200 wraps the byte count", request(1, 3, 0, 200), 405, 0x90},
      {"holding q=65535", request(1, 3, 0, 65535), 131075, 0xFE},
      {"coils q=65535", request(1, 1, 0, 65535), 8197, 0x00},
      {"unit 247, any address and CRC", request(247, 3, 0x1234, 3, 0x0000), 11, 6},
      {"q=0 coils", request(1, 1, 0, 0), 0, 0},
      {"q=0 holding", request(1, 3, 0, 0), 0, 0},
      {"function 0", request(1, 0, 0, 2), 0, 0},
      {"function 5", request(1, 5, 0, 2), 0, 0},
      {"function 6", request(1, 6, 0, 2), 0, 0},
      {"function 15", request(1, 15, 0, 2), 0, 0},
      {"function 16", request(1, 16, 0, 2), 0, 0},
      {"function 0x83", request(1, 0x83, 0, 2), 0, 0},
  };
  for (const response_case& c : cases) {
    SCOPED_TRACE(c.name);
    counting_draws draws;
    const response_frame frame = build_with_draws(c.req, draws);
    ASSERT_EQ(frame.size(), c.length);
    if (c.length == 0) {
      // A refused request must leave the draw sequence where it was.
      EXPECT_EQ(draws.drawn, 0);
      continue;
    }
    // Data length taken from the expected frame size, not from the count byte, which wraps above
    // 255.
    const std::size_t count = c.length - response_overhead;
    EXPECT_EQ(frame[0], c.req[0]);
    EXPECT_EQ(frame[1], c.req[1]);
    EXPECT_EQ(frame[2], c.byte_count);
    for (std::size_t k = 0; k < count; ++k) {
      // Data run in pairs of 0 and a draw. Data byte 511 belongs to draw 511 / 2 + 1 = 256, whose
      // low byte is 0 and so shows as 0xFF.
      const std::uint8_t expected = k % 2 == 0 ? 0 : data_value(static_cast<int>(k / 2 + 1));
      ASSERT_EQ(frame[3 + k], expected) << "data byte " << k;
    }
    // Rounded up, because a single data byte still costs a draw: (1 + 1) / 2 = 1.
    EXPECT_EQ(draws.drawn, static_cast<int>((count + 1) / 2)) << "one draw per pair";
    EXPECT_EQ(crc16_modbus(frame.data(), frame.size()), 0) << "CRC closes the frame";
  }
}

TEST(build_response, exact_bytes_with_fixed_draws) {
  std::vector<int> sequence{0x0A, 0x0B};
  // Read through at(), which throws on a third draw, so the two values are also the limit.
  std::size_t next = 0;
  const response_frame frame = build_with_draws({0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B},
                                                [&] { return sequence.at(next++); });
  EXPECT_EQ(frame, (response_frame{0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B, 0x9B, 0xF6}));
}

TEST(build_response, draw_becomes_its_low_byte_with_zero_as_ff) {
  // Twenty draws: a block of sixteen pairs and a tail, with high bits, zeros and negatives.
  const std::vector<int> sequence{0x100,      0x1AB,      0xFF, 0x7FFF0001, 0,     0x80,      -1,
                                  0x12345600, 1,          2,    0x7F,       0x180, -256,      0xFE,
                                  255,        0x40000000, 0x33, 0x200,      9,     0x7FFFFFFF};
  std::size_t next = 0;
  const response_frame frame =
      build_with_draws(request(9, 4, 0, 20), [&] { return sequence.at(next++); });
  ASSERT_EQ(frame.size(), 45U);
  for (std::size_t k = 0; k < sequence.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(frame[3 + 2 * k], 0x00);
    EXPECT_EQ(frame[4 + 2 * k], data_value(sequence[k]));
  }
  // These fixed values do not go through data_value, so a mistake shared by it and the code would
  // still show. Draw k, counted from 0, sits at 4 + 2k: index 12 is draw 4.
  EXPECT_EQ(frame[4], 0xFF);
  EXPECT_EQ(frame[6], 0xAB);
  EXPECT_EQ(frame[12], 0xFF) << "a drawn 0";
  EXPECT_EQ(frame[16], 0xFF) << "-1 is 0xFF in its low byte";
  EXPECT_EQ(frame[18], 0xFF) << "0x12345600 is 0 in its low byte";
}

TEST(build_response, odd_byte_count_draws_its_last_value_unused) {
  counting_draws draws;
  // Three coil bytes: pairs (00, 1) and (00) whose draw 2 is made but not used.
  const response_frame coils = build_with_draws(request(1, 1, 0, 17), draws);
  ASSERT_EQ(coils.size(), 8U);
  EXPECT_EQ(coils[3], 0x00);
  EXPECT_EQ(coils[4], 0x01);
  EXPECT_EQ(coils[5], 0x00);
  // The same counter goes on: draws 1 and 2 went to the coils, so the register gets 3.
  const response_frame registers = build_with_draws(request(1, 3, 0, 1), draws);
  ASSERT_EQ(registers.size(), 7U);
  EXPECT_EQ(registers[4], 0x03) << "the next frame starts after the unused draw";
}

TEST(build_response, fill_writes_exactly_the_data_of_the_frame) {
  const request_frame req = request(7, 2, 0x0010, 12);
  random_state random = seeded_random(3);
  std::vector<std::size_t> sizes;
  const value_fill marker = [&](const request_frame& asked, std::span<std::uint8_t> data,
                                random_state&) {
    EXPECT_EQ(asked, req);
    sizes.push_back(data.size());
    std::fill(data.begin(), data.end(), 0xA5);
  };
  EXPECT_EQ(build_response(req, marker, random), test::with_crc({0x07, 0x02, 0x02, 0xA5, 0xA5}));
  EXPECT_TRUE(build_response(request(7, 6, 0, 12), marker, random).empty());
  EXPECT_EQ(sizes, std::vector<std::size_t>{2}) << "not called for a request without an answer";
}

TEST(fill_random_pairs, draws_from_each_devices_own_generator) {
  const request_frame req = request(1, 3, 0, 50);
  const value_fill fill = fill_random_pairs;
  random_state first = seeded_random(12345);
  random_state second = seeded_random(12345);
  random_state other = seeded_random(54321);
  const response_frame from_first = build_response(req, fill, first);
  // Draws of another device in between change nothing for this one.
  const response_frame from_other = build_response(req, fill, other);
  const response_frame from_second = build_response(req, fill, second);
  EXPECT_EQ(from_first, from_second);
  EXPECT_NE(from_first, from_other);
  EXPECT_NE(build_response(req, fill, first), from_first) << "the generator moves on";

  // A fresh generator with the same seed, drawn by hand, must give the same frame; this ties
  // fill_random_pairs to next_draw and write_random_pairs.
  random_state draws = seeded_random(12345);
  EXPECT_EQ(from_first, build_with_draws(req, [&] { return next_draw(draws); }));
}

#ifdef __GLIBC__
TEST(next_draw, yields_the_c_library_rand_sequence) {
  for (const unsigned seed : {0U, 1U, 2U, 12345U, 1766300000U, 0xFFFFFFFFU}) {
    SCOPED_TRACE(seed);
    // Both sides are seeded alike, then compared draw by draw. srand resets state shared by the
    // whole process, so nothing else may call rand() during the loop.
    std::srand(seed);
    random_state random = seeded_random(seed);
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(next_draw(random), std::rand()) << "draw " << k;
  }
}
#endif

}  // namespace
}  // namespace rtusim::modbus
