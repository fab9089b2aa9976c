/*
 * Checks how faults are planned and how a plan becomes the pieces to send, each with a pause
 * before it. A planning call draws from a draw_state what happens to one answer or login; a second
 * call applies that plan to the bytes and sends nothing itself. Most tests set a rate to 1 to
 * force a fault whatever is drawn, while small rates are checked by counting over many answers. An
 * answer held for merging lives in the caller's buffer, so successive calls must share that buffer
 * and the plan must be told whether it is empty.
 */
#include "shaping/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/crc16.h"

namespace rtusim::shaping {
namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The answer to a read of two holding registers from unit 1.
const bytes answer{0x01, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07, 0x7B, 0xD0};
const bytes heartbeat{'*', '#', '#', '*'};

bool crc_checks(const bytes& frame) {
  // The CRC of a frame that ends in its own right CRC is 0, so no expected value has to be worked
  // out.
  return modbus::crc16_modbus(frame.data(), frame.size()) == 0;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The fates and kinds of n answers drawn from one generator.
std::vector<std::pair<answer_fate, std::uint32_t>> draws(const fault_settings& settings,
                                                         std::uint64_t seed, int n) {
  draw_state random{seed};
  std::vector<std::pair<answer_fate, std::uint32_t>> out;
  // Answers are numbered from 1, as the schedules count them: close_after = 3 means the answer
  // numbered 3.
  for (int k = 1; k <= n; ++k) {
    const answer_faults f = plan_answer(settings, random, k, false);
    out.emplace_back(f.fate, f.kinds.bits);
  }
  return out;
}

TEST(plan_answer, one_seed_gives_the_same_faults_at_the_rates_asked) {
  const fault_settings s =
      fault_settings{.drop = 0.1, .crc = 0.2, .stray = 0.05, .delay = 10ms, .delay_jitter = 5ms};
  const auto first = draws(s, 7, 4000);
  EXPECT_EQ(draws(s, 7, 4000), first);
  EXPECT_NE(draws(s, 8, 4000), first);
  int dropped = 0, corrupted = 0, strayed = 0, delayed = 0;
  for (const auto& [fate, bits] : first) {
    const fault_set kinds{bits};
    dropped += fate == answer_fate::dropped ? 1 : 0;
    corrupted += kinds.has(fault_kind::crc) ? 1 : 0;
    strayed += kinds.has(fault_kind::stray) ? 1 : 0;
    delayed += kinds.has(fault_kind::delay) ? 1 : 0;
  }
  // Binomial counts, each well within five standard deviations of its mean.
  EXPECT_NEAR(dropped, 400, 100);
  // The rate applies to the answers that were not dropped: 0.9 x 0.2 x 4000 = 720 are expected and
  // not 800.
  EXPECT_NEAR(corrupted, 0.9 * 0.2 * 4000, 120) << "a dropped answer gets no other fault";
  EXPECT_NEAR(strayed, 0.9 * 0.05 * 4000, 70);
  // The delay has no rate, so the count is exact: every answer that is not dropped gets one.
  EXPECT_EQ(delayed, 4000 - dropped);
}

TEST(plan_answer, delays_stay_within_the_jitter_and_schedules_hit_their_answer) {
  const fault_settings s =
      fault_settings{.delay = 10ms, .delay_jitter = 2ms, .close_after = 3, .reset_after = 5};
  draw_state random{1};
  microseconds shortest = 1h, longest{0};
  for (int k = 0; k < 1000; ++k) {
    // The answer number stays at 1, so neither schedule is reached and each of the 1000 plans has
    // a delay to measure.
    const answer_faults f = plan_answer(s, random, 1, false);
    shortest = std::min(shortest, f.delay);
    longest = std::max(longest, f.delay);
  }
  EXPECT_GE(shortest, 8ms);
  // The delays run from 8 to 12 ms. An even spread puts one in forty within 0.1 ms of each end, so
  // 1000 draws reach both ends, and the fixed seed makes the result repeat.
  EXPECT_LT(shortest, 8100us);
  EXPECT_LE(longest, 12ms);
  EXPECT_GT(longest, 11900us);
  EXPECT_EQ(plan_answer(s, random, 2, false).fate, answer_fate::sent);
  EXPECT_EQ(plan_answer(s, random, 3, false).fate, answer_fate::closed);
  EXPECT_EQ(plan_answer(s, random, 5, false).fate, answer_fate::reset);
  // A schedule hits its own number alone: the answer after the reset is sent as usual.
  EXPECT_EQ(plan_answer(s, random, 6, false).fate, answer_fate::sent);
}

// The bytes of the pieces, one after the other, and the pauses before each.
bytes joined(const std::vector<timed_piece>& pieces) {
  bytes all;
  for (const timed_piece& p : pieces) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
  return all;
}

TEST(answer_pieces, each_change_makes_the_error_a_strict_master_counts) {
  const struct {
    const char* fault;
    fault_settings settings;
    // The expected bytes stop before the CRC where the frame's content changes, since crc_checks
    // covers the rest. The crc case runs up to 0x7B, the first CRC byte, because only the last
    // byte is altered.
    bytes expected;  // empty: only the checks below
  } cases[] = {
      {"unit", {.wrong_unit = 1}, {0x02, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07}},
      {"function", {.wrong_function = 1}, {0x01, 0x04, 0x04, 0x00, 0xAC, 0x00, 0x07}},
      {"exception 2", {.exception = 1, .exception_code = 2}, {0x01, 0x83, 0x02}},
      {"crc", {.crc = 1}, {0x01, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07, 0x7B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const fault_settings& s = c.settings;
    draw_state random{3};
    bytes held;
    const answer_faults f = plan_answer(s, random, 1, false);
    const std::vector<timed_piece> pieces = answer_pieces(s, f, answer, held, heartbeat);
    ASSERT_EQ(pieces.size(), 1U);
    const bytes& sent = pieces[0].bytes;
    ASSERT_GE(sent.size(), c.expected.size());
    EXPECT_EQ(bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
              c.expected);
    const bool corrupt = f.kinds.has(fault_kind::crc);
    EXPECT_EQ(crc_checks(sent), !corrupt) << "only crc=1 leaves the CRC wrong";
    if (corrupt) {
      EXPECT_NE(sent.back(), answer.back());
    }
  }
}

TEST(answer_pieces, a_wrong_function_is_the_same_work_on_the_other_table) {
  const struct {
    std::uint8_t code;
    std::uint8_t wrong;
  } cases[] = {{1, 2}, {2, 1}, {3, 4}, {4, 3}, {5, 6}, {6, 5}, {15, 16}, {16, 15}, {0x83, 0x84}};
  // The code 0x83 is an exception answer to function 3: the top bit must stay and the function
  // below it change, which gives 0x84.
  const fault_settings s{.wrong_function = 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    draw_state random{3};
    bytes held;
    // The last two bytes only fill the place of the CRC. The check below holds because the CRC is
    // worked out anew after the function has changed.
    const bytes sent_answer{0x01, c.code, 0x02, 0x00, 0x00};
    const auto pieces =
        answer_pieces(s, plan_answer(s, random, 1, false), sent_answer, held, heartbeat);
    ASSERT_EQ(pieces.size(), 1U);
    EXPECT_EQ(pieces[0].bytes[1], c.wrong);
    EXPECT_TRUE(crc_checks(pieces[0].bytes));
  }
}

TEST(answer_pieces, stray_bytes_merges_and_splits_change_only_how_the_answer_travels) {
  draw_state random{5};
  bytes held;

  fault_settings s = fault_settings{.stray = 1, .stray_bytes = 40};
  auto pieces = answer_pieces(s, plan_answer(s, random, 1, false), answer, held, heartbeat);
  const bytes strayed = joined(pieces);
  ASSERT_EQ(strayed.size(), answer.size() + 40);
  EXPECT_EQ(bytes(strayed.begin(), strayed.begin() + 9), answer) << "the answer comes first";
  // No stray byte may be a '*', the character that a heartbeat here starts and ends with.
  EXPECT_EQ(std::count(strayed.begin() + 9, strayed.end(), '*'), 0);

  s = fault_settings{.merge = 1};
  EXPECT_TRUE(
      answer_pieces(s, plan_answer(s, random, 1, !held.empty()), answer, held, heartbeat).empty());
  EXPECT_EQ(held, answer) << "held for the next";
  // The plan is told that an answer is held and so does not choose merge again, even at a rate of
  // 1; otherwise every answer would be held and none sent.
  const answer_faults second = plan_answer(s, random, 2, !held.empty());
  EXPECT_FALSE(second.kinds.has(fault_kind::merge)) << "the next goes out, with the held one";
  bytes pair = answer;
  pair.insert(pair.end(), answer.begin(), answer.end());
  EXPECT_EQ(joined(answer_pieces(s, second, answer, held, heartbeat)), pair);
  EXPECT_TRUE(held.empty());

  s = fault_settings{.merge_heartbeat = 1};
  bytes with_heartbeat = answer;
  with_heartbeat.insert(with_heartbeat.end(), {'*', '#', '#', '*'});
  EXPECT_EQ(joined(answer_pieces(s, plan_answer(s, random, 1, false), answer, held, heartbeat)),
            with_heartbeat);

  s = fault_settings{.split = 1, .split_pieces = 4, .split_gap = 7ms, .delay = 20ms};
  pieces = answer_pieces(s, plan_answer(s, random, 1, false), answer, held, heartbeat);
  ASSERT_EQ(pieces.size(), 4U);
  EXPECT_EQ(joined(pieces), answer);
  EXPECT_EQ(pieces[0].after, 20ms) << "the delay before the first piece";
  // Nine bytes in four pieces are two each with one left over, and the first piece takes it: 3, 2,
  // 2, 2.
  EXPECT_EQ(pieces[0].bytes.size(), 3U);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(pieces[k].after, 7ms);
    EXPECT_EQ(pieces[k].bytes.size(), 2U);
  }

  s = fault_settings{.drop = 1};
  EXPECT_TRUE(answer_pieces(s, plan_answer(s, random, 1, false), answer, held, heartbeat).empty());
  EXPECT_TRUE(held.empty());
}

TEST(login_pieces, wrong_garbled_and_slow_logins) {
  draw_state random{9};
  // Both forms of the login are passed each time, the right one and the one with the wrong code;
  // the plan decides which is cut into pieces.
  const auto text_of = [&](const fault_settings& s) {
    const auto pieces = login_pieces(s, plan_login(s, random), bytes_of("*dev1#code#parser*"),
                                     bytes_of("*dev1#codex#parser*"));
    const bytes all = joined(pieces);
    return std::pair(std::string(all.begin(), all.end()), pieces);
  };
  EXPECT_EQ(text_of({.wrong_code = 1}).first, "*dev1#codex#parser*");
  const std::string garbled = text_of({.garbled_login = 1}).first;
  // Only the first byte is garbled, and it must become something other than '*' and above the
  // space.
  EXPECT_EQ(garbled.substr(1), "dev1#code#parser*");
  EXPECT_NE(garbled[0], '*');
  EXPECT_GT(garbled[0], ' ');
  const auto [slow, pieces] = text_of({.slow_login = 1, .slow_login_gap = 30ms});
  EXPECT_EQ(slow, "*dev1#code#parser*");
  ASSERT_EQ(pieces.size(), slow.size()) << "a byte at a time";
  EXPECT_EQ(pieces[0].after, 0ms);
  // The pause stands before every byte except the first, so the 18 bytes of this login take 17
  // pauses of 30 ms.
  EXPECT_EQ(pieces[1].after, 30ms);
  EXPECT_EQ(text_of({.drop = 1}).second.size(), 1U) << "answer faults leave the login alone";

  // Both faults work together: "Acodex" is chosen for the wrong code, then its first byte is
  // changed. The loop repeats this because the new byte is drawn, and a draw equal to the old byte
  // would be rare enough to miss in one try.
  const fault_settings all = fault_settings{.wrong_code = 1, .garbled_login = 1};
  for (int k = 0; k < 100; ++k) {
    const bytes sent =
        joined(login_pieces(all, plan_login(all, random), bytes_of("Acode"), bytes_of("Acodex")));
    ASSERT_EQ(std::string(sent.begin() + 1, sent.end()), "codex") << "a template takes the code";
    EXPECT_NE(sent[0], 'A') << "a template's first byte changes whatever byte is drawn";
    EXPECT_NE(sent[0], '*');
  }
  EXPECT_TRUE(login_pieces(all, plan_login(all, random), {}, {}).empty())
      << "no registration at the connect: nothing to garble";
}

}  // namespace
}  // namespace rtusim::shaping
