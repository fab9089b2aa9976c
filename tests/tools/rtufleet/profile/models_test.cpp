/*
 * Checks how a model yields a register's value and how that value is packed into 16-bit registers.
 * The values come from values_at, which plays a list of instants through model_value with one
 * state and one generator, and expect_near compares them with hand-worked numbers. Since state and
 * generator carry over from read to read, the order and number of the instants decide the result
 * for models that move with reads. The encoding test goes through encode_value and back through
 * decode_value with the same entry, so rounding and clamping show in what is read back.
 */
#include "tools/rtufleet/profile/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "tools/rtufleet/profile/register_map.h"

namespace rtusim::profile {
namespace {

// Turns a raw draw into a fraction from 0 to 1; the expected values of the random models hold only
// while the models scale their draws the same way.
constexpr double rand_max = 2147483647.0;

// The model's values at the instants, one read at each, from a fresh state and generator.
std::vector<double> values_at(const model& m, const std::vector<double>& seconds, unsigned seed = 5,
                              long number = 1) {
  value_state state;
  modbus::random_state random = modbus::seeded_random(seed);
  std::vector<double> values;
  for (const double t : seconds) values.push_back(model_value(m, state, t, random, number));
  return values;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
  // A failed ASSERT leaves only this helper, before got[k] could run past the end; the calling
  // test goes on with its next check.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-9) << "at " << k;
}

TEST(model_value, models_of_time_follow_their_formulas) {
  SCOPED_TRACE("constant");
  expect_near(values_at(constant_model{5.5, ""}, {0, 100}), {5.5, 5.5});
  // The template takes over from the plain 0: with device number 7, "10{n}" reads as 107.
  expect_near(values_at(constant_model{0, "10{n}"}, {0}, 5, 7), {107});
  {
    SCOPED_TRACE("counter per second: start + step x whole seconds, wrapping at wrap");
    expect_near(values_at(counter_model{100, 2, false, {}}, {0, 0.9, 3.7, 10}),
                {100, 100, 106, 120});
    // The span is 105 - 100 = 5, so 3 s gives 106, which wraps to 101, and 5 s gives 110, two
    // whole spans, which is 100 again.
    expect_near(values_at(counter_model{100, 2, false, 105}, {0, 2, 3, 5}), {100, 104, 101, 100});
  }
  {
    SCOPED_TRACE("ramp: offset + amplitude x the place in the period");
    // At 2.5 s a quarter of the period is done: 1 + 5 x 0.25 = 2.25. 12.5 s is the same place one
    // period later.
    expect_near(values_at(ramp_model{10, 5, 1, 0}, {0, 2.5, 9.99, 12.5}),
                {1, 2.25, 1 + 5 * 0.999, 2.25});
    expect_near(values_at(ramp_model{10, 5, 1, 2.5}, {0}), {2.25});
  }
  {
    SCOPED_TRACE("sine: offset + amplitude x sin(2 pi (t + phase) / period)");
    expect_near(values_at(sine_model{8, 2, 10, 0}, {0, 1, 2, 4, 6, 10}),
                {10, 10 + 2 * std::sin(std::numbers::pi / 4), 12, 10, 8, 12});
    expect_near(values_at(sine_model{8, 2, 10, 2}, {0}), {12});
  }
  {
    SCOPED_TRACE("square: high for the duty's share of each period");
    // The high part ends just before 3.0 s, 0.3 of 10 s, so 3.0 itself is low.
    expect_near(values_at(square_model{10, 0, 1, 0.3, 0}, {0, 2.9, 3.0, 9.9, 10.1, 13}),
                {1, 1, 0, 0, 1, 0});
    // The phase moves 0 s to place 1 of 2, where the low half begins; 1 s then lands on the start
    // of the next period, which is high.
    expect_near(values_at(square_model{2, 5, 9, 0.5, 1}, {0, 1}), {5, 9});
  }
  {
    SCOPED_TRACE("replay, stepped and interpolated, looped or held");
    replay_model r{std::make_shared<replay_series>(replay_series{{0, 10, 20}, {0, 100, 50}}), false,
                   true};
    // The loop is as long as the last time, 20 s: 25 s is read as 5 s, and 40 s as 0 s. Stepped, a
    // value holds until the next time, so 19 s still gives 100.
    expect_near(values_at(r, {0, 5, 10, 19, 25, 40}), {0, 0, 100, 100, 0, 0});
    r.interpolate = true;
    expect_near(values_at(r, {5, 15, 25}), {50, 75, 50});
    r.loop = false;
    // Past the end the last value, 50, stays.
    expect_near(values_at(r, {25, 1000}), {50, 50});
    // The file's first time is the clock's 0.
    replay_model late{std::make_shared<replay_series>(replay_series{{100, 110}, {1, 2}}), true,
                      true};
    expect_near(values_at(late, {0, 5}), {1, 1.5});
  }
}

TEST(model_value, models_of_reads_move_with_each_read_and_draw_from_the_device) {
  // Replays the raw draws a generator of this seed gives, so that expected values can be worked
  // out from the formula; they match only if the model takes as many draws, in the same order.
  const auto draws = [](unsigned seed, int count) {
    modbus::random_state random = modbus::seeded_random(seed);
    std::vector<double> d;
    for (int k = 0; k < count; ++k) d.push_back(modbus::next_draw(random) / rand_max);
    return d;
  };
  {
    SCOPED_TRACE("uniform in [low, high], one draw a read");
    const auto d = draws(11, 3);
    expect_near(values_at(uniform_model{10, 20}, {0, 0, 0}, 11),
                {10 + 10 * d[0], 10 + 10 * d[1], 10 + 10 * d[2]});
    EXPECT_NE(values_at(uniform_model{10, 20}, {0}, 11), values_at(uniform_model{10, 20}, {0}, 12));
  }
  {
    SCOPED_TRACE("counter per read: start first, a step each read after");
    // The instants repeat and go backwards, which shows that only the number of reads counts.
    expect_near(values_at(counter_model{100, 2, true, {}}, {50, 50, 0, 7}), {100, 102, 104, 106});
    expect_near(values_at(counter_model{100, 2, true, 105}, {0, 0, 0, 0}), {100, 102, 104, 101});
  }
  {
    SCOPED_TRACE("walk: start, then a step of [-step, step] a read, held within bounds");
    const auto d = draws(3, 2);
    // The first read returns the start without a draw, so d[0] belongs to the second read. 2 x d -
    // 1 stretches the fraction to [-1, 1] before it is scaled by the step.
    const double second = 50 + 0.5 * (2 * d[0] - 1);
    expect_near(values_at(walk_model{50, 0.5, 0, 100}, {0, 0, 0}, 3),
                {50, second, second + 0.5 * (2 * d[1] - 1)});
    // One step may be 30 wide while the band is only 10, so a walk that was not held would soon
    // leave it.
    for (const double v : values_at(walk_model{50, 30, 45, 55}, std::vector<double>(50, 0), 3)) {
      EXPECT_GE(v, 45);
      EXPECT_LE(v, 55);
    }
  }
}

TEST(model_value, a_counter_with_a_wrap_stays_from_start_to_below_wrap_counting_either_way) {
  struct wrap_case {
    const char* name;
    counter_model counter;
    std::vector<double> seconds;  // one read at each
    std::vector<double> values;
  };
  // Counting down goes from start to just under wrap: 100 - 1 = 99 lies one below start and
  // becomes 109. With a span of 5 and a step of -7, 1 s gives -7, which two spans bring up to 3.
  // With start -10 and wrap -2 the span is 8, so -14 becomes -6.
  const std::vector<wrap_case> cases = {
      {"up a second", {100, 1, false, 110}, {0, 1, 9, 10, 11}, {100, 101, 109, 100, 101}},
      {"down a second",
       {100, -1, false, 110},
       {0, 1, 2, 9, 10, 11},
       {100, 109, 108, 101, 100, 109}},
      {"up a read", {100, 3, true, 110}, {0, 0, 0, 0, 0}, {100, 103, 106, 109, 102}},
      {"down a read", {100, -3, true, 110}, {0, 0, 0, 0, 0}, {100, 107, 104, 101, 108}},
      {"down by more than the span", {0, -7, false, 5}, {1, 2, 3}, {3, 1, 4}},
      {"down by a fraction", {0, -0.25, false, 1}, {0, 1, 3, 4, 5}, {0, 0.75, 0.25, 0, 0.75}},
      {"down below 0", {-10, -4, false, -2}, {0, 1, 2, 3}, {-10, -6, -10, -6}},
  };
  for (const wrap_case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_near(values_at(c.counter, c.seconds), c.values);
  }
  for (const double v : values_at(counter_model{100, -1.3, false, 110}, {0, 1, 2, 50, 999})) {
    EXPECT_GE(v, 100);
    EXPECT_LT(v, 110);
  }
}

TEST(encode_value, lays_values_into_registers_in_the_devices_order) {
  struct layout_case {
    const char* name;
    value_type type;
    word_order order;
    double scale;
    double value;
    std::vector<std::uint16_t> words;
    // What the registers hold after rounding and clamping, which may differ from value: 2.6 reads
    // back as 3, and 70000 in a u16 as 65535.
    double read_back;
  };
  // A scale divides on the way in: 230.5 / 0.1 is stored as 2305, and -1.5 / 0.5 = -3 as 0xFFFF
  // 0xFFFD. The long u64 value is 0x0001000200030004, so each word shows its own place, and it is
  // small enough for a double to hold exactly.
  const std::vector<layout_case> cases = {
      {"u16", value_type::u16, word_order::abcd, 1, 1234, {0x04D2}, 1234},
      {"u16 bytes swapped", value_type::u16, word_order::badc, 1, 1234, {0xD204}, 1234},
      {"i16 below 0", value_type::i16, word_order::abcd, 1, -2, {0xFFFE}, -2},
      {"u32 ABCD", value_type::u32, word_order::abcd, 1, 0x11223344, {0x1122, 0x3344}, 0x11223344},
      {"u32 CDAB", value_type::u32, word_order::cdab, 1, 0x11223344, {0x3344, 0x1122}, 0x11223344},
      {"u32 BADC", value_type::u32, word_order::badc, 1, 0x11223344, {0x2211, 0x4433}, 0x11223344},
      {"u32 DCBA", value_type::u32, word_order::dcba, 1, 0x11223344, {0x4433, 0x2211}, 0x11223344},
      {"f32 ABCD", value_type::f32, word_order::abcd, 1, 1.0, {0x3F80, 0x0000}, 1.0},
      {"f32 CDAB", value_type::f32, word_order::cdab, 1, 1.0, {0x0000, 0x3F80}, 1.0},
      {"u64 ABCD",
       value_type::u64,
       word_order::abcd,
       1,
       281483566841860.0,
       {1, 2, 3, 4},
       281483566841860.0},
      {"u64 CDAB",
       value_type::u64,
       word_order::cdab,
       1,
       281483566841860.0,
       {4, 3, 2, 1},
       281483566841860.0},
      {"f64 DCBA", value_type::f64, word_order::dcba, 1, 1.0, {0, 0, 0, 0xF03F}, 1.0},
      {"f64 BADC", value_type::f64, word_order::badc, 1, 1.0, {0xF03F, 0, 0, 0}, 1.0},
      {"scaled to tenths", value_type::u16, word_order::abcd, 0.1, 230.5, {2305}, 230.5},
      {"i32 scaled", value_type::i32, word_order::abcd, 0.5, -1.5, {0xFFFF, 0xFFFD}, -1.5},
      {"rounded", value_type::u16, word_order::abcd, 1, 2.6, {3}, 3},
      {"held at the top", value_type::u16, word_order::abcd, 1, 70000, {0xFFFF}, 65535},
      {"held at the bottom", value_type::i16, word_order::abcd, 1, -40000, {0x8000}, -32768},
      {"no sign", value_type::u16, word_order::abcd, 1, -5, {0}, 0},
      {"u64 held at its top",
       value_type::u64,
       word_order::abcd,
       1,
       1e30,
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       18446744073709551615.0},
      {"a bit", value_type::bit, word_order::abcd, 1, 0.7, {1}, 1},
      {"a bit rounded to 0", value_type::bit, word_order::abcd, 1, 0.2, {0}, 0},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    map_entry e;
    e.type = c.type;
    e.order = c.order;
    e.scale = c.scale;
    // The buffer gets its size from the type before the call; encode_value fills it in place.
    std::vector<std::uint16_t> words(registers_of(c.type));
    encode_value(e, c.value, words);
    EXPECT_EQ(words, c.words);
    // Compares within a few units in the last place, since 2305 x 0.1 need not be exactly 230.5 in
    // binary.
    EXPECT_DOUBLE_EQ(decode_value(e, words), c.read_back);
  }
}

}  // namespace
}  // namespace rtusim::profile
