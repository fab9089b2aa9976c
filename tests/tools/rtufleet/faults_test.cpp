/*
 * Reads fault settings and timed fault events from short texts and compares the filled structs, or
 * for a bad text the exact message. Both readers write into a struct passed by reference and
 * return an empty string on success, so a non-empty return is the reason for the refusal. The
 * messages are matched whole, which ties these tables to the wording and to the list of keys in
 * the reader.
 */
#include "tools/rtufleet/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::fleet {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because the fatal ASSERT form cannot stand in a function that returns a value. After
// a failed read the caller still gets the struct, and the text is printed with the failure.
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
  // A fraction of a second has to survive the conversion: 1.5s is 1500 ms, not 1 s.
  EXPECT_EQ(s.split_gap, 1500ms);
  EXPECT_EQ(s.half_open_for, 500us);
  EXPECT_EQ(s.close_after, 7);
  EXPECT_TRUE(s.any());
  EXPECT_FALSE(read_or_fail("exception-code=3,split-pieces=5").any())
      << "settings of a fault are no fault";
  EXPECT_TRUE(read_or_fail("delay=0ms~5ms").any()) << "jitter alone delays";
}

TEST(fault_settings, bad_texts_are_refused_with_the_reason) {
  // A trailing comma counts as one more, empty setting, so "drop=0.1," fails on a key of no
  // letters although its first part is good.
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
    // Each row starts from fresh settings, since a read adds to what the struct already holds.
    fault_settings settings;
    EXPECT_EQ(read_fault_settings(c.text, settings), c.why);
  }
}

TEST(fault_event, times_shares_and_actions) {
  fault_event event;
  ASSERT_EQ(read_fault_event("60s:reset", event), "");
  EXPECT_EQ(event.at, 60s);
  // With no share in the text the event applies to the whole fleet, held as 1.0.
  EXPECT_EQ(event.share, 1.0);
  EXPECT_EQ(event.action, fleet_action::reset);
  ASSERT_EQ(read_fault_event("1.5s:10%:silent=30s", event), "");
  EXPECT_EQ(event.at, 1500ms);
  // The percentage is kept as a fraction, 10% as 0.1. The comparison allows for rounding in the
  // last bits, which a division by 100 may bring.
  EXPECT_DOUBLE_EQ(event.share, 0.1);
  EXPECT_EQ(event.action, fleet_action::silent);
  EXPECT_EQ(event.silent_for, 30s);
  ASSERT_EQ(read_fault_event("0ms:close", event), "");
  EXPECT_EQ(event.action, fleet_action::close);

  // Zero is judged by its place: "0ms:close" above is a good time for an event, but a share of 0%
  // or a silence of 0s is refused.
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

}  // namespace
}  // namespace rtusim::fleet
