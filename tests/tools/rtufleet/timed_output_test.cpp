/*
 * Checks a queue of byte pieces that carry the time they are due, with times passed in so that
 * nothing sleeps. queue_pieces adds the pieces of one send, take_due appends to a vector what is
 * due by a given time, and next_due gives the time of the first piece left, or nothing when the
 * queue is empty. Pieces leave in the order queued, even when a later send asks for an earlier
 * time.
 */
#include "tools/rtufleet/timed_output.h"

#include <gtest/gtest.h>

namespace rtusim::fleet {
namespace {

using std::chrono::microseconds;

const output_clock::time_point start{};

std::vector<std::uint8_t> taken_at(timed_output& output, microseconds since_start) {
  std::vector<std::uint8_t> out;
  take_due(output, start + since_start, out);
  return out;
}

TEST(timed_output, pieces_leave_when_due) {
  timed_output output;
  queue_pieces(
      output,
      {{start, {1, 2}}, {start + microseconds{300}, {3}}, {start + microseconds{500}, {4, 5}}});
  EXPECT_EQ(next_due(output), start);
  EXPECT_EQ(taken_at(output, microseconds{299}), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(next_due(output), start + microseconds{300});
  EXPECT_EQ(taken_at(output, microseconds{499}), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(taken_at(output, microseconds{500}), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_FALSE(next_due(output));
}

TEST(timed_output, a_later_send_with_a_shorter_pause_waits_behind_the_earlier_one) {
  timed_output output;
  queue_pieces(output, {{start + microseconds{1000}, {1}}});
  // The whole send moves back by the same 900 us, so its first piece goes at 1000 and its second
  // at 150 + 900 = 1050.
  queue_pieces(output, {{start + microseconds{100}, {2}}, {start + microseconds{150}, {3}}});
  EXPECT_TRUE(taken_at(output, microseconds{999}).empty());
  EXPECT_EQ(taken_at(output, microseconds{1000}), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(taken_at(output, microseconds{1049}), (std::vector<std::uint8_t>{}))
      << "the pause between its pieces is kept";
  EXPECT_EQ(taken_at(output, microseconds{1050}), (std::vector<std::uint8_t>{3}));
}

TEST(timed_output, a_send_queued_after_the_others_are_due_keeps_its_own_time) {
  timed_output output;
  queue_pieces(output, {{start + microseconds{10}, {1}}});
  queue_pieces(output, {{start + microseconds{700}, {2}}});
  EXPECT_EQ(taken_at(output, microseconds{699}), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(taken_at(output, microseconds{700}), (std::vector<std::uint8_t>{2}));
}

TEST(timed_output, a_queue_that_never_empties_keeps_its_order_and_stays_small) {
  // One piece queued each microsecond, each due 100 us later, one taken each microsecond: the
  // queue never empties, and must neither lose the order nor keep what has gone.
  timed_output output;
  std::vector<std::uint8_t> taken;
  for (int t = 0; t < 5000; ++t) {
    queue_pieces(output, {{start + microseconds{t + 100}, {static_cast<std::uint8_t>(t)}}});
    take_due(output, start + microseconds{t}, taken);
    // At most 100 pieces are still waiting after a take; the rest of the bound leaves room for
    // pieces already taken but not yet removed.
    ASSERT_LE(output.pieces.size(), 250U) << "at " << t;
  }
  // The last take, at 4999 us, reaches pieces with t + 100 <= 4999, so t = 0 to 4899: 4900 pieces,
  // with the one due at 5000 next. The values wrap at 256 on both sides of the comparison.
  ASSERT_EQ(taken.size(), 4900U);
  for (std::size_t k = 0; k < taken.size(); ++k) ASSERT_EQ(taken[k], static_cast<std::uint8_t>(k));
  EXPECT_EQ(next_due(output), start + microseconds{5000});
  clear_queued(output);
  EXPECT_TRUE(nothing_queued(output));
}

}  // namespace
}  // namespace rtusim::fleet
