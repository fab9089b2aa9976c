#include "tools/rtufleet/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/login.h"
#include "modbus/crc16.h"

namespace rtusim::fleet {
namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The answer to a read of two holding registers from unit 1.
const bytes answer{0x01, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07, 0x7B, 0xD0};

bool crc_checks(const bytes& frame) {
  return modbus::crc16_modbus(frame.data(), frame.size()) == 0;
}

fault_settings read_or_fail(const std::string& text) {
  fault_settings settings;
  EXPECT_EQ(read_fault_settings(text, settings), "") << text;
  return settings;
}

TEST(fault_settings, keys_read_into_the_plain_struct_and_texts_add_up) {
  fault_settings s = read_or_fail("drop=0.01,delay=200ms~50ms,crc=0.001");
  EXPECT_EQ(s.drop, 0.01);
  EXPECT_EQ(s.crc, 0.001);
  EXPECT_EQ(s.delay, 200ms);
  EXPECT_EQ(s.delay_jitter, 50ms);
  EXPECT_EQ(read_fault_settings("exception=1,exception-code=2,split=0.5,split-pieces=4,"
                                "split-gap=1.5s,half-open-for=500us,close-after=7",
                                s),
            "");
  EXPECT_EQ(s.drop, 0.01) << "a second text keeps what the first set";
  EXPECT_EQ(s.exception_code, 2);
  EXPECT_EQ(s.split_pieces, 4);
  EXPECT_EQ(s.split_gap, 1500ms);
  EXPECT_EQ(s.half_open_for, 500us);
  EXPECT_EQ(s.close_after, 7);
  EXPECT_TRUE(s.any());
  EXPECT_FALSE(read_or_fail("exception-code=3,split-pieces=5").any())
      << "settings of a fault are no fault";
  EXPECT_TRUE(read_or_fail("delay=0ms~5ms").any()) << "jitter alone delays";
}

TEST(fault_settings, bad_texts_are_refused_with_the_reason) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "no faults given (key=value,...)"},
      {"drop", "\"drop\" has no value (key=value)"},
      {"drop=0.1,", "\"\" has no value (key=value)"},
      {"drop=2", "drop=2: a probability from 0 to 1"},
      {"drop=-0.1", "drop=-0.1: a probability from 0 to 1"},
      {"crc=0.1x", "crc=0.1x: a probability from 0 to 1"},
      {"delay=200",
       "delay=200: a duration with its unit, such as 200ms, 1.5s or 500us, and "
       "after it ~ and the jitter (200ms~50ms)"},
      {"delay=200ms~",
       "delay=200ms~: a duration with its unit, such as 200ms, 1.5s or 500us, "
       "and after it ~ and the jitter (200ms~50ms)"},
      {"split-gap=3min", "split-gap=3min: a duration with its unit, such as 200ms, 1.5s or 500us"},
      {"half-open-for=2000000s",
       "half-open-for=2000000s: a duration with its unit, such as 200ms, 1.5s or 500us"},
      {"split-pieces=1", "split-pieces=1: a whole number from 2 to 64"},
      {"exception-code=256", "exception-code=256: a whole number from 1 to 255"},
      {"stray-bytes=2.5", "stray-bytes=2.5: a whole number from 1 to 64"},
      {"explode=1",
       "no fault \"explode\" (the keys: drop, crc, unit, function, exception, exception-code, "
       "stray, stray-bytes, split, split-pieces, split-gap, merge, merge-heartbeat, delay, close, "
       "reset, close-after, reset-after, half-open, half-open-for, slow-login, slow-login-gap, "
       "wrong-code, garbled-login)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fault_settings settings;
    EXPECT_EQ(read_fault_settings(c.text, settings), c.why);
  }
}

TEST(fault_event, times_shares_and_actions) {
  fault_event event;
  ASSERT_EQ(read_fault_event("60s:reset", event), "");
  EXPECT_EQ(event.at, 60s);
  EXPECT_EQ(event.share, 1.0);
  EXPECT_EQ(event.action, fleet_action::reset);
  ASSERT_EQ(read_fault_event("1.5s:10%:silent=30s", event), "");
  EXPECT_EQ(event.at, 1500ms);
  EXPECT_DOUBLE_EQ(event.share, 0.1);
  EXPECT_EQ(event.action, fleet_action::silent);
  EXPECT_EQ(event.silent_for, 30s);
  ASSERT_EQ(read_fault_event("0ms:close", event), "");
  EXPECT_EQ(event.action, fleet_action::close);

  const struct {
    const char* text;
    const char* why;
  } refused[] = {
      {"60s",
       "60s: no action (T:ACTION or T:SHARE%:ACTION, such as 60s:reset or "
       "30s:10%:silent=30s)"},
      {"60:reset", "60: a duration with its unit, such as 200ms, 1.5s or 500us"},
      {"60s:0%:reset", "0%: a share above 0% and up to 100%"},
      {"60s:150%:reset", "150%: a share above 0% and up to 100%"},
      {"60s:silent=0s",
       "silent=0s: a duration with its unit, such as 200ms, 1.5s or 500us, above 0"},
      {"60s:explode", "no action \"explode\" (close, reset or silent=DURATION)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_fault_event(c.text, event), c.why);
  }
}

// The fates and kinds of n answers drawn from one generator.
std::vector<std::pair<answer_fate, std::uint32_t>> draws(const fault_settings& settings,
                                                         std::uint64_t seed, int n) {
  jitter_state random{seed};
  std::vector<std::pair<answer_fate, std::uint32_t>> out;
  for (int k = 1; k <= n; ++k) {
    const answer_faults f = plan_answer(settings, random, k, false);
    out.emplace_back(f.fate, f.kinds.bits);
  }
  return out;
}

TEST(plan_answer, one_seed_gives_the_same_faults_at_the_rates_asked) {
  const fault_settings s = read_or_fail("drop=0.1,crc=0.2,stray=0.05,delay=10ms~5ms");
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
  EXPECT_NEAR(corrupted, 0.9 * 0.2 * 4000, 120) << "a dropped answer gets no other fault";
  EXPECT_NEAR(strayed, 0.9 * 0.05 * 4000, 70);
  EXPECT_EQ(delayed, 4000 - dropped);
}

TEST(plan_answer, delays_stay_within_the_jitter_and_schedules_hit_their_answer) {
  const fault_settings s = read_or_fail("delay=10ms~2ms,close-after=3,reset-after=5");
  jitter_state random{1};
  microseconds shortest = 1h, longest{0};
  for (int k = 0; k < 1000; ++k) {
    const answer_faults f = plan_answer(s, random, 1, false);
    shortest = std::min(shortest, f.delay);
    longest = std::max(longest, f.delay);
  }
  EXPECT_GE(shortest, 8ms);
  EXPECT_LT(shortest, 8100us);
  EXPECT_LE(longest, 12ms);
  EXPECT_GT(longest, 11900us);
  EXPECT_EQ(plan_answer(s, random, 2, false).fate, answer_fate::sent);
  EXPECT_EQ(plan_answer(s, random, 3, false).fate, answer_fate::closed);
  EXPECT_EQ(plan_answer(s, random, 5, false).fate, answer_fate::reset);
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
    bytes expected;  // empty: only the checks below
  } cases[] = {
      {"unit=1", {0x02, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07}},
      {"function=1", {0x01, 0x04, 0x04, 0x00, 0xAC, 0x00, 0x07}},
      {"exception=1,exception-code=2", {0x01, 0x83, 0x02}},
      {"crc=1", {0x01, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07, 0x7B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const fault_settings s = read_or_fail(c.fault);
    jitter_state random{3};
    bytes held;
    const answer_faults f = plan_answer(s, random, 1, false);
    const std::vector<timed_piece> pieces = answer_pieces(s, f, answer, held);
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

TEST(answer_pieces, stray_bytes_merges_and_splits_change_only_how_the_answer_travels) {
  jitter_state random{5};
  bytes held;

  fault_settings s = read_or_fail("stray=1,stray-bytes=40");
  auto pieces = answer_pieces(s, plan_answer(s, random, 1, false), answer, held);
  const bytes strayed = joined(pieces);
  ASSERT_EQ(strayed.size(), answer.size() + 40);
  EXPECT_EQ(bytes(strayed.begin(), strayed.begin() + 9), answer) << "the answer comes first";
  EXPECT_EQ(std::count(strayed.begin() + 9, strayed.end(), '*'), 0);

  s = read_or_fail("merge=1");
  EXPECT_TRUE(answer_pieces(s, plan_answer(s, random, 1, !held.empty()), answer, held).empty());
  EXPECT_EQ(held, answer) << "held for the next";
  const answer_faults second = plan_answer(s, random, 2, !held.empty());
  EXPECT_FALSE(second.kinds.has(fault_kind::merge)) << "the next goes out, with the held one";
  bytes pair = answer;
  pair.insert(pair.end(), answer.begin(), answer.end());
  EXPECT_EQ(joined(answer_pieces(s, second, answer, held)), pair);
  EXPECT_TRUE(held.empty());

  s = read_or_fail("merge-heartbeat=1");
  bytes with_heartbeat = answer;
  with_heartbeat.insert(with_heartbeat.end(), {'*', '#', '#', '*'});
  EXPECT_EQ(joined(answer_pieces(s, plan_answer(s, random, 1, false), answer, held)),
            with_heartbeat);

  s = read_or_fail("split=1,split-pieces=4,split-gap=7ms,delay=20ms");
  pieces = answer_pieces(s, plan_answer(s, random, 1, false), answer, held);
  ASSERT_EQ(pieces.size(), 4U);
  EXPECT_EQ(joined(pieces), answer);
  EXPECT_EQ(pieces[0].after, 20ms) << "the delay before the first piece";
  EXPECT_EQ(pieces[0].bytes.size(), 3U);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(pieces[k].after, 7ms);
    EXPECT_EQ(pieces[k].bytes.size(), 2U);
  }

  s = read_or_fail("drop=1");
  EXPECT_TRUE(answer_pieces(s, plan_answer(s, random, 1, false), answer, held).empty());
  EXPECT_TRUE(held.empty());
}

TEST(login_pieces, wrong_garbled_and_slow_logins) {
  jitter_state random{9};
  const auto text_of = [&](const std::string& fault) {
    const fault_settings s = read_or_fail(fault);
    const auto pieces = login_pieces(s, plan_login(s, random), "code", [](std::string_view code) {
      return link::build_login_text("dev1", code, "parser");
    });
    const bytes all = joined(pieces);
    return std::pair(std::string(all.begin(), all.end()), pieces);
  };
  EXPECT_EQ(text_of("wrong-code=1").first, "*dev1#codex#parser*");
  const std::string garbled = text_of("garbled-login=1").first;
  EXPECT_EQ(garbled.substr(1), "dev1#code#parser*");
  EXPECT_NE(garbled[0], '*');
  EXPECT_GT(garbled[0], ' ');
  const auto [slow, pieces] = text_of("slow-login=1,slow-login-gap=30ms");
  EXPECT_EQ(slow, "*dev1#code#parser*");
  ASSERT_EQ(pieces.size(), slow.size()) << "a byte at a time";
  EXPECT_EQ(pieces[0].after, 0ms);
  EXPECT_EQ(pieces[1].after, 30ms);
  EXPECT_EQ(text_of("drop=1").second.size(), 1U) << "answer faults leave the login alone";

  const fault_settings all = read_or_fail("wrong-code=1,garbled-login=1");
  for (int k = 0; k < 100; ++k) {
    const bytes sent =
        joined(login_pieces(all, plan_login(all, random), "code",
                            [](std::string_view code) { return "A" + std::string(code); }));
    ASSERT_EQ(std::string(sent.begin() + 1, sent.end()), "codex") << "a template takes the code";
    EXPECT_NE(sent[0], 'A') << "a template's first byte changes whatever byte is drawn";
    EXPECT_NE(sent[0], '*');
  }
  EXPECT_TRUE(login_pieces(all, plan_login(all, random), "code",
                           [](std::string_view) { return std::string(); })
                  .empty())
      << "no registration at the connect: nothing to garble";
}

}  // namespace
}  // namespace rtusim::fleet
