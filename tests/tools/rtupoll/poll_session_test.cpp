/*
 * Drives poll sessions without sockets or a real clock: a test hands over received bytes and
 * times, and the session answers through two sinks, one for printed lines and one for requests. A
 * session goes from begin through a login to its polls, which end as good answers, errors or
 * abandoned, until the session has ended; next_wake says when time_passed has to be called next.
 * Sessions on one loop share a plan, figures and random draws through loop_share. With RTU framing
 * answers are matched by order, with Modbus TCP, tested last, by transaction id.
 */
#include "tools/rtupoll/poll_session.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/frames.h"

namespace rtusim::rtupoll {
namespace {

using std::chrono::milliseconds;
using test::bytes;
using test::with_crc;

// Unit 1, function 3, address 0, count 2 and the CRC: what test_settings leads to, as
// recorder::send checks.
const bytes default_request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
const bytes good_answer = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B});
const poll_clock::time_point t0 = poll_clock::time_point{} + std::chrono::hours(1);
const std::string peer = "10.0.0.9:4000";
// What lines begin with once a login is accepted; before that they begin with the peer alone.
const std::string name = "dev (10.0.0.9:4000)";

bytes text_bytes(const std::string& text) {
  return bytes(text.begin(), text.end());
}

bytes repeated(const bytes& part, int times) {
  bytes all;
  for (int k = 0; k < times; ++k) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The session's lines and requests, as the loop and the link would take them.
struct recorder final : line_sink, request_sink {
  std::vector<std::string> lines;
  std::vector<bytes> requests;  // with a plan: what went out, in order
  int sent = 0;
  bool link_up = true;
  bool one_request = true;  // every request is the default one

  void write_line(std::string_view line) override { lines.emplace_back(line); }
  bool send(std::span<const std::uint8_t> data) override {
    // A refused send is neither kept nor counted, and the session has to end on the false.
    if (!link_up) return false;
    // A test whose settings ask for anything but the default request must clear one_request after
    // building the rig and before the login, when the first poll can go out.
    if (one_request) {
      EXPECT_EQ(bytes(data.begin(), data.end()), default_request);
    }
    requests.emplace_back(data.begin(), data.end());
    ++sent;
    return true;
  }
};

// Settings that fix the times used throughout: a request sent at 0 ms times out at 50, the next
// slot is at 100, and the window for a late answer closes at 150, timeout plus interval. Tests
// that set polls to 0 get a session without a limit on its polls.
poll_settings test_settings() {
  poll_settings s;
  s.polls = 2;
  s.interval_ms = 100;
  s.timeout_ms = 50;
  s.login_timeout_ms = 200;
  s.spread_first_poll = false;  // the first poll with the login, so that its time is known
  return s;
}

// One session on a loop of its own, its times given as milliseconds from t0.
struct rig {
  // Members are built in the order declared below, so settings, plan, stats and out must stay
  // ahead of share, and share ahead of session, which uses it. The plan is built from the member
  // settings, since s has been moved from by then.
  explicit rig(poll_settings s = test_settings())
      : settings(std::move(s)), plan(settings), share{plan, stats, out, {}}, session(share, out) {
    session.begin(peer, t0);
  }
  void receive(const bytes& data, int at_ms) { session.received(data, t0 + milliseconds(at_ms)); }
  void receive(const std::string& text, int at_ms) { receive(text_bytes(text), at_ms); }
  void pass(int at_ms) { session.time_passed(t0 + milliseconds(at_ms)); }
  void log_in(int at_ms = 0) { receive("*dev#code#parser*", at_ms); }
  // The time at which the session next wants time_passed, in milliseconds after t0 like the times
  // handed in; it is not a delay counted from now_ms.
  milliseconds wake_after(int now_ms) const {
    return std::chrono::duration_cast<milliseconds>(session.next_wake(t0 + milliseconds(now_ms)) -
                                                    t0);
  }
  // Each request ends as a good answer, a poll error or abandoned, unless it is still
  // outstanding; bytes that came unbidden are the one error that ends no poll.
  void expect_requests_add_up() const {
    // For example, three requests in flight after one good answer give 4 = 1 + 0 - 0 + 0 + 3;
    // abandoning the session then moves the 3 from outstanding to abandoned.
    EXPECT_EQ(stats.requests, stats.good + stats.error_total() -
                                  stats.errors[static_cast<std::size_t>(poll_error::unexpected)] +
                                  stats.abandoned + static_cast<long>(session.outstanding()));
  }
  long errors(poll_error e) const { return stats.errors[static_cast<std::size_t>(e)]; }

  poll_settings settings;
  poll_plan plan;
  poll_stats stats;
  recorder out;
  loop_share share;
  poll_session session;
};

// The login at 1 ms puts the poll slots at 1, 101, 201 and so on, however long the answers take:
// the answer at 6 ms leaves the second poll at 101.
TEST(poll_session, logs_in_polls_at_once_and_again_an_interval_after_the_first_was_due) {
  rig r;
  EXPECT_EQ(r.wake_after(0), milliseconds(200)) << "the login timeout";
  r.log_in(1);
  EXPECT_TRUE(r.session.logged_in());
  EXPECT_EQ(r.out.sent, 1) << "the first poll goes out with the login";
  EXPECT_EQ(r.wake_after(1), milliseconds(51)) << "its timeout";
  r.receive(good_answer, 6);
  EXPECT_EQ(r.wake_after(6), milliseconds(101))
      << "the interval after the first poll, not its answer";
  r.pass(100);
  EXPECT_EQ(r.out.sent, 1);
  r.pass(101);
  EXPECT_EQ(r.out.sent, 2);
  r.receive(good_answer, 103);
  EXPECT_TRUE(r.session.ended());
  EXPECT_EQ(r.out.lines, (std::vector<std::string>{
                             name + ": logged in, product dev, parser parser",
                             name + ": holding registers 0-1: 10 11 in 5.000 ms",
                             name + ": holding registers 0-1: 10 11 in 2.000 ms",
                             name + ": 2 polls done",
                         }));
  EXPECT_EQ(r.stats.devices_seen, 1);
  EXPECT_EQ(r.stats.devices_completed, 1);
  EXPECT_EQ(r.stats.devices_failed, 0);
  EXPECT_EQ(r.stats.good, 2);
  EXPECT_EQ(r.stats.round_trips.count(), 2U);
  EXPECT_EQ(r.stats.round_trips.highest(), 5'000'000U);
  r.expect_requests_add_up();
}

// One request is outstanding at a time here. When it is settled, the step that has been due
// longest goes next, and on a tie the one earlier in the plan. Fast is due at 1, 101, 201 and 301
// ms, slow at 1 and 301.
TEST(poll_session, a_plan_polls_each_step_at_its_own_interval_through_one_queue) {
  poll_settings settings = test_settings();
  settings.polls = 0;
  settings.plan_file = "plan.toml";
  settings.steps = {{.name = "fast",
                     .unit = 1,
                     .function = 3,
                     .address = 0,
                     .count = 2,
                     .write_values = {},
                     .interval_s = 0.1},
                    {.name = "slow",
                     .unit = 1,
                     .function = 4,
                     .address = 5,
                     .count = 1,
                     .write_values = {},
                     .interval_s = 0.3}};
  rig r(settings);
  r.out.one_request = false;
  r.stats.steps = step_figures_of(r.plan);
  const bytes slow_request = with_crc({0x01, 0x04, 0x00, 0x05, 0x00, 0x01});
  const bytes slow_answer = with_crc({0x01, 0x04, 0x02, 0x00, 0x2A});
  r.log_in(1);
  ASSERT_EQ(r.out.requests, std::vector<bytes>{default_request}) << "both are due: the first first";
  EXPECT_EQ(r.wake_after(1), milliseconds(51)) << "one request outstanding: the other waits";
  r.receive(good_answer, 2);
  EXPECT_EQ(r.out.requests.back(), slow_request) << "due since the login";
  r.receive(slow_answer, 4);
  EXPECT_EQ(r.wake_after(4), milliseconds(101)) << "fast is due 100 ms after it was due";
  // The polls go out at 102 and 204 instead of 101 and 201, yet the next slots stay at 201 and
  // 301: lateness does not add up.
  for (const int at : {102, 204}) {
    r.pass(at);
    r.receive(good_answer, at + 1);
  }
  EXPECT_EQ(r.wake_after(205), milliseconds(301)) << "slow is due 300 ms after it was due";
  r.pass(304);
  EXPECT_EQ(r.out.requests.back(), default_request) << "both due at 301: the first step first";
  r.receive(good_answer, 305);
  EXPECT_EQ(r.out.requests.back(), slow_request);
  // Slow went out at 305, so its window closes at 305 + 50 + 300 = 655. At 656 it counts as no
  // answer, and fast, due since 401, goes ahead of slow, due since 601. That seventh request is
  // still outstanding at the end, which is why fast has 5 requests and 4 good answers.
  r.pass(305 + 51 + 300);  // slow goes unanswered past its timeout and its interval
  EXPECT_EQ(r.out.requests,
            (std::vector<bytes>{default_request, slow_request, default_request, default_request,
                                default_request, slow_request, default_request}));
  ASSERT_EQ(r.stats.steps.size(), 2U);
  EXPECT_EQ(r.stats.steps[0].name, "fast");
  EXPECT_EQ(r.stats.steps[0].requests, 5);
  EXPECT_EQ(r.stats.steps[0].good, 4);
  EXPECT_EQ(r.stats.steps[0].errors, 0);
  EXPECT_EQ(r.stats.steps[0].round_trips.count(), 4U);
  EXPECT_EQ(r.stats.steps[1].requests, 2);
  EXPECT_EQ(r.stats.steps[1].good, 1);
  EXPECT_EQ(r.stats.steps[1].errors, 1);
  EXPECT_EQ(r.stats.steps[1].round_trips.highest(), 2'000'000U);
  EXPECT_EQ(r.errors(poll_error::no_answer), 1);
  EXPECT_EQ(r.out.lines[1], name + ": fast: holding registers 0-1: 10 11 in 1.000 ms");
  EXPECT_EQ(r.out.lines[2], name + ": slow: input registers 5-5: 42 in 2.000 ms");
  r.expect_requests_add_up();
}

TEST(poll_session, a_plan_with_in_flight_keeps_its_steps_in_the_order_sent) {
  poll_settings settings = test_settings();
  settings.polls = 0;
  settings.in_flight = 2;
  settings.plan_file = "plan.toml";
  settings.steps = {{.name = "regs",
                     .unit = 1,
                     .function = 3,
                     .address = 0,
                     .count = 2,
                     .write_values = {},
                     .interval_s = 1},
                    {.name = "input",
                     .unit = 1,
                     .function = 4,
                     .address = 5,
                     .count = 1,
                     .write_values = {},
                     .interval_s = 1}};
  rig r(settings);
  r.out.one_request = false;
  r.stats.steps = step_figures_of(r.plan);
  r.log_in(1);
  ASSERT_EQ(r.out.sent, 2) << "both steps go out at once";
  // The answers come in the order asked, each read with its own request's form.
  bytes both = good_answer;
  const bytes input_answer = with_crc({0x01, 0x04, 0x02, 0x00, 0x2A});
  // Both answers come in one read, 9 bytes and then 7. The session has to tell from the oldest
  // request where the first answer ends, or the second would be misread.
  both.insert(both.end(), input_answer.begin(), input_answer.end());
  r.receive(both, 3);
  EXPECT_EQ(r.stats.good, 2);
  EXPECT_EQ(r.stats.error_total(), 0);
  EXPECT_EQ(r.stats.steps[0].good, 1);
  EXPECT_EQ(r.stats.steps[1].good, 1);
}

TEST(poll_session, a_write_counts_the_bytes_of_its_request_not_of_its_echo) {
  poll_settings settings = test_settings();
  settings.function = 16;
  settings.write_values = {500, 17530};
  settings.count = 2;
  rig r(settings);
  r.out.one_request = false;
  r.log_in(1);
  ASSERT_EQ(r.out.requests.size(), 1U);
  // 500 is 01 F4 and 17530 is 44 7A. With the CRC the request takes 13 bytes, while its echo,
  // which leaves out the values, would take 8; bytes_out must show the 13.
  EXPECT_EQ(r.out.requests[0],
            with_crc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x01, 0xF4, 0x44, 0x7A}));
  EXPECT_EQ(r.stats.bytes_out, 13);
}

TEST(poll_session, gathers_logins_and_answers_split_byte_by_byte) {
  rig r;
  const bytes stream = [] {
    bytes all = text_bytes("*dev#code#parser*");
    return all;
  }();
  // The 17 login bytes arrive at 0 to 16 ms, so the poll goes out at 16. The 9 answer bytes end at
  // 25, hence the 9 ms below: a round trip runs to the last byte, not the first.
  int at = 0;
  for (const std::uint8_t b : stream) r.receive(bytes{b}, at++);
  ASSERT_TRUE(r.session.logged_in());
  for (const std::uint8_t b : good_answer) r.receive(bytes{b}, at++);
  EXPECT_EQ(r.stats.good, 1);
  EXPECT_EQ(r.out.lines.back(), name + ": holding registers 0-1: 10 11 in 9.000 ms");
  EXPECT_LE(r.session.held_capacity(), r.plan.longest_reply);
}

struct login_case {
  const char* name;
  std::vector<std::string> pieces;
  std::string line;
};

// A refused connection is shown by its peer alone, even when the login named a device. In the case
// sent in pieces, 601 + 600 bytes pass 1024 at the second piece; the third reaches a session that
// has ended and must add neither a line nor a second refusal.
TEST(poll_session, refuses_bad_logins_with_what_went_wrong) {
  const std::vector<login_case> cases = {
      {"malformed", {"hello there\n"}, "refused: malformed login (12 bytes)"},
      {"oversize at once", {"*" + std::string(2000, 'x')}, "refused: login longer than 1024 bytes"},
      {"oversize in pieces",
       {"*" + std::string(600, 'x'), std::string(600, 'x'), std::string(600, 'x')},
       "refused: login longer than 1024 bytes"},
      {"wrong code", {"*dev#guess#parser*"}, "refused: wrong authentication code"},
      {"too few fields", {"*dev#parser*"}, "refused: malformed login (12 bytes)"},
  };
  for (const login_case& c : cases) {
    SCOPED_TRACE(c.name);
    poll_settings s = test_settings();
    s.auth = "code";
    rig r(s);
    int at = 0;
    for (const std::string& piece : c.pieces) r.receive(piece, at++);
    EXPECT_TRUE(r.session.ended());
    EXPECT_FALSE(r.session.logged_in());
    EXPECT_EQ(r.out.lines, (std::vector<std::string>{peer + ": " + c.line}));
    EXPECT_EQ(r.stats.logins_refused, 1);
    EXPECT_EQ(r.out.sent, 0);
    EXPECT_LE(r.session.held_capacity(), 1024U);
  }
}

// Part of a login does not extend the limit, which counts from begin: 199 ms is still in time, 200
// is not.
TEST(poll_session, a_login_that_does_not_come_in_time_is_refused) {
  rig r;
  r.receive("*dev#co", 10);
  r.pass(199);
  EXPECT_FALSE(r.session.ended());
  r.pass(200);
  EXPECT_TRUE(r.session.ended());
  EXPECT_EQ(r.out.lines, (std::vector<std::string>{peer + ": refused: no login within 200 ms"}));
}

struct answer_case {
  const char* name;
  std::function<void(rig&)> device;  // after the login at 0 ms
  std::string line;                  // the second line, after the login's
  poll_error counted;
};

// The request goes out at 0 ms. An answer that comes after the timeout at 50 is late and counts as
// an error, not as good. At 150 the window closes, and whether any bytes have arrived decides
// between a short answer and no answer.
TEST(poll_session, judges_each_answer) {
  bytes bad_crc = good_answer;
  bad_crc.back() ^= 0x40;
  const std::vector<answer_case> cases = {
      {"bad crc", [&](rig& r) { r.receive(bad_crc, 3); }, "bad crc: 010304000a000b9bb6",
       poll_error::bad_crc},
      {"wrong unit",
       [](rig& r) {
         r.receive(with_crc({0x07, 0x03, 0x04, 0, 1, 0, 2}), 3);
       },
       "wrong unit: 070304000100024c32", poll_error::wrong_unit},
      {"exception",
       [](rig& r) {
         r.receive(with_crc({0x01, 0x83, 0x02}), 3);
       },
       "exception: 018302c0f1", poll_error::exception},
      {"short, then the window closes",
       [](rig& r) {
         r.receive(bytes(good_answer.begin(), good_answer.begin() + 5), 3);
         r.pass(149);
         EXPECT_EQ(r.out.lines.size(), 1U) << "a late answer may still come";
         r.pass(150);
       },
       "short answer: 010304000a", poll_error::short_answer},
      {"nothing, then the window closes",
       [](rig& r) {
         r.pass(50);
         r.pass(149);
         EXPECT_EQ(r.out.lines.size(), 1U);
         r.pass(150);
       },
       "no answer", poll_error::no_answer},
      {"after the timeout, before the next poll was due",
       [](rig& r) {
         r.pass(50);
         r.receive(good_answer, 120);
       },
       "late: holding registers 0-1: 10 11 in 120.000 ms", poll_error::late},
      {"after the timeout, read before the timer ran", [](rig& r) { r.receive(good_answer, 51); },
       "late: holding registers 0-1: 10 11 in 51.000 ms", poll_error::late},
      {"the rest of a short answer, late",
       [](rig& r) {
         // The 4 bytes from before the timeout are kept and completed by the 5 at 60 ms. The time
         // shown counts from the request, not from the timeout.
         r.receive(bytes(good_answer.begin(), good_answer.begin() + 4), 10);
         r.pass(50);
         r.receive(bytes(good_answer.begin() + 4, good_answer.end()), 60);
       },
       "late: holding registers 0-1: 10 11 in 60.000 ms", poll_error::late},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.log_in(0);
    c.device(r);
    ASSERT_GE(r.out.lines.size(), 2U);
    EXPECT_EQ(r.out.lines[1], name + ": " + c.line);
    EXPECT_EQ(r.errors(c.counted), 1);
    EXPECT_EQ(r.stats.good, 0);
    r.expect_requests_add_up();
  }
}

// What an observer was told, each event as one text: peer, device, event, bytes and detail.
struct kept_events final : poll_observer {
  std::vector<std::string> told;
  void observe(std::string_view at, std::string_view device, poll_event event,
               std::span<const std::uint8_t> shown, std::string_view detail) override {
    // Indexed by the value of poll_event, so the names must stand in the order of the enum. The
    // assertion below compares the counts, not the order.
    static constexpr const char* names[] = {"connect", "login",     "request", "answer",
                                            "error",   "heartbeat", "close"};
    static_assert(std::size(names) == static_cast<std::size_t>(poll_event::close) + 1);
    told.push_back(std::string(at) + "|" + std::string(device) + "|" +
                   names[static_cast<std::size_t>(event)] + "|" +
                   test::hex(bytes(shown.begin(), shown.end())) + "|" + std::string(detail));
  }
};

TEST(poll_session, an_observer_is_told_every_event_with_the_bytes_on_the_wire) {
  bytes bad_crc = good_answer;
  bad_crc.back() ^= 0x40;
  poll_settings settings = test_settings();
  settings.polls = 3;
  rig r(settings);
  kept_events events;
  // The session reads the observer through the shared loop_share, so it can be set after
  // construction. begin is then called again because the rig's own begin ran before there was an
  // observer, and the connect event would be missing.
  r.share.observer = &events;
  r.session.begin(peer, t0);
  r.log_in(1);
  r.receive("*##*", 2);
  r.receive(bad_crc, 3);
  r.pass(103);  // the second poll
  // The second request went out at 103, so its window closes at 103 + 50 + 100 = 253. The third
  // poll, due since 201, follows in the same call.
  r.pass(253);  // no answer to it; the third poll
  r.receive(good_answer, 254);
  const std::string request = "|dev|request|" + test::hex(default_request) + "|";
  // The login's authentication code is replaced before the observer is told, while the bytes of
  // requests and answers are shown as they were. The order matters as well: an error is told
  // before the request that follows it.
  EXPECT_EQ(events.told,
            (std::vector<std::string>{
                peer + "||connect||",
                peer + "|dev|login|" + test::hex(text_bytes("*dev#<redacted>#parser*")) + "|",
                peer + request,
                peer + "|dev|heartbeat|2a23232a|",
                peer + "|dev|error|" + test::hex(bad_crc) + "|bad crc",
                peer + request,
                peer + "|dev|error||no answer",
                peer + request,
                peer + "|dev|answer|" + test::hex(good_answer) + "|good",
                peer + "|dev|close||3 polls done",
            }));
}

TEST(poll_session, an_answer_after_the_window_is_taken_for_the_next_polls) {
  // Modbus RTU answers carry no request number: once the next poll is out, an answer can only be
  // read as its answer, and what comes beyond that answers nothing.
  poll_settings s = test_settings();
  s.polls = 0;
  rig r(s);
  r.log_in(0);
  r.pass(150);
  EXPECT_EQ(r.out.sent, 2) << "the next poll is due when the window closes";
  r.receive(good_answer, 151);
  EXPECT_EQ(r.stats.good, 1) << "read as the answer to the poll sent at 150 ms";
  // After the poll sent at 150 the next slot is 200, so at 152 nothing is outstanding and the same
  // bytes count as unexpected.
  r.receive(good_answer, 152);
  EXPECT_EQ(r.out.lines.back(), name + ": unexpected: 010304000a000b9bf6");
  EXPECT_EQ(r.errors(poll_error::unexpected), 1);
  EXPECT_FALSE(r.session.ended()) << "a few bytes unbidden do not close the device";
}

TEST(poll_session, a_heartbeat_split_across_a_timeout_is_still_a_heartbeat) {
  rig r;
  r.log_in(0);
  // Closing the window must keep this first half of a heartbeat and must not call it a short
  // answer. If it were dropped, the second half would stand alone in front of the answer at 152
  // and spoil it.
  r.receive("*#", 10);
  r.pass(150);
  EXPECT_EQ(r.out.lines.back(), name + ": no answer");
  r.receive("#*", 151);
  r.receive(good_answer, 152);
  EXPECT_EQ(r.stats.heartbeats, 1);
  EXPECT_EQ(r.stats.good, 1);
  EXPECT_EQ(r.stats.error_total(), 1) << "the no answer alone";
}

TEST(poll_session, stops_a_device_after_its_unanswered_polls_in_a_row) {
  poll_settings s = test_settings();
  s.polls = 0;
  s.drop_after = 3;
  // Without an interval the window closes at the timeout and the next poll goes out at once.
  // Requests go at 0, 50, 60, 110 and 160 ms. The answer at 60 starts the count again, so the
  // three in a row are those given up at 110, 160 and 210.
  s.interval_ms = 0;
  rig r(s);
  r.log_in(0);
  r.pass(50);
  r.receive(good_answer, 60);  // answered: the count starts again
  r.pass(110);
  r.pass(160);
  EXPECT_FALSE(r.session.ended());
  r.pass(210);
  EXPECT_TRUE(r.session.ended());
  EXPECT_EQ(r.out.lines.back(), name + ": dropped after 3 unanswered polls");
  EXPECT_EQ(r.errors(poll_error::no_answer), 4);
  EXPECT_EQ(r.stats.devices_dropped, 1);
  EXPECT_EQ(r.stats.devices_failed, 1);
  EXPECT_EQ(r.stats.requests, 5);
  r.expect_requests_add_up();
}

TEST(poll_session, never_drops_with_drop_after_zero) {
  poll_settings s = test_settings();
  s.polls = 0;
  s.drop_after = 0;
  s.interval_ms = 0;
  rig r(s);
  r.log_in(0);
  for (int k = 1; k <= 20; ++k) r.pass(50 * k);
  EXPECT_FALSE(r.session.ended());
  EXPECT_EQ(r.errors(poll_error::no_answer), 20);
}

// After the answer at 3 ms the next poll is not due until 100, so none of the extra bytes has a
// request to answer. The session must close instead of storing them, whether they come in one read
// of 65536 or as single bytes that are too many only when added up.
TEST(poll_session, more_input_than_an_answer_can_be_closes_the_device_and_holds_nothing) {
  const std::vector<std::pair<const char*, std::function<void(rig&)>>> cases = {
      {"a burst with nothing asked",
       [](rig& r) {
         r.receive(good_answer, 3);
         r.receive(bytes(65536, 0x55), 4);
       }},
      {"a burst behind an answer",
       [](rig& r) {
         bytes burst = good_answer;
         burst.insert(burst.end(), 65536, 0x55);
         r.receive(burst, 3);
       }},
      {"a drip of a byte at a time",
       [](rig& r) {
         r.receive(good_answer, 3);
         for (int k = 0; k < 10; ++k) r.receive(bytes{0x55}, 4 + k);
       }},
  };
  for (const auto& [what, device] : cases) {
    SCOPED_TRACE(what);
    rig r;
    r.log_in(0);
    device(r);
    EXPECT_TRUE(r.session.ended());
    EXPECT_EQ(r.errors(poll_error::unexpected) > 0, true);
    EXPECT_EQ(r.out.lines.back().rfind(name + ": closed: more input than an answer can be (", 0),
              0U)
        << r.out.lines.back();
    EXPECT_EQ(r.stats.devices_failed, 1);
    EXPECT_LE(r.session.held_capacity(), r.plan.longest_reply);
  }
}

TEST(poll_session, a_long_login_gives_its_room_back) {
  rig r;
  // 1 + 1000 + 13 = 1014 bytes, just inside the limit of 1024 for a login.
  const std::string login = "*" + std::string(1000, 'p') + "#code#parser*";
  r.receive(login.substr(0, 500), 0);
  EXPECT_GE(r.session.held_capacity(), 500U);
  r.receive(login.substr(500), 1);
  ASSERT_TRUE(r.session.logged_in());
  EXPECT_LE(r.session.held_capacity(), r.plan.longest_reply);
}

TEST(poll_session, shows_about_one_heartbeat_a_second_and_counts_the_rest) {
  poll_settings s = test_settings();
  s.polls = 0;
  s.timeout_ms = 10000;
  s.interval_ms = 10000;
  rig r(s);
  r.log_in(0);
  const bytes beat = text_bytes("*##*");
  // A heartbeat that is shown silences those of the next second: the first at 1 ms is shown, 9999
  // + 5 are not, and the one at 1001 reports those 10004. The 3 at 1500 are still unreported when
  // the link closes, so they get a line of their own, ahead of the closing one.
  r.receive(repeated(beat, 10000), 1);
  r.receive(repeated(beat, 5), 999);
  r.receive(beat, 1001);
  r.receive(repeated(beat, 3), 1500);
  r.receive(good_answer, 1600);
  r.session.link_closed(false);
  EXPECT_EQ(r.out.lines, (std::vector<std::string>{
                             name + ": logged in, product dev, parser parser",
                             name + ": heartbeat",
                             name + ": heartbeat (10004 not shown)",
                             name + ": holding registers 0-1: 10 11 in 1600.000 ms",
                             name + ": 3 heartbeats not shown",
                             name + ": left",
                         }));
  EXPECT_EQ(r.stats.heartbeats, 10009);
  EXPECT_EQ(r.stats.heartbeats_not_shown, 10007);
  EXPECT_EQ(r.stats.good, 1);
}

TEST(poll_session, prints_what_a_device_controls_escaped) {
  rig r;
  // The explicit length of 25 is needed because the text holds a zero byte, at which a plain C
  // string would end; it has to change with the text.
  r.receive(std::string("*d\x1b[2J\nsummary#code#p\0a\r*", 25), 0);
  ASSERT_TRUE(r.session.logged_in());
  // Escaping keeps what a device sends on one line and its control bytes off the terminal. The
  // name stays escaped in the later lines too.
  const std::string escaped = "d\\x1b[2J\\nsummary (10.0.0.9:4000)";
  ASSERT_EQ(r.out.lines.size(), 1U);
  EXPECT_EQ(r.out.lines[0],
            escaped + ": logged in, product d\\x1b[2J\\nsummary, parser p\\x00a\\r");
  r.receive(good_answer, 1);
  EXPECT_EQ(r.out.lines[1], escaped + ": holding registers 0-1: 10 11 in 1.000 ms");
}

TEST(poll_session, a_device_that_leaves_with_a_request_outstanding_fails) {
  rig r;
  r.log_in(0);
  // The argument tells a link that failed from a device that left, which changes the printed
  // reason. Either way the session ends, and here the outstanding request is counted as closed so
  // that the sums still hold.
  r.session.link_closed(false);
  EXPECT_TRUE(r.session.ended());
  EXPECT_EQ(r.out.lines.back(), name + ": left");
  EXPECT_EQ(r.errors(poll_error::closed), 1);
  EXPECT_EQ(r.stats.devices_failed, 1);
  r.expect_requests_add_up();

  rig failed;
  failed.log_in(0);
  failed.session.link_closed(true);
  EXPECT_EQ(failed.out.lines.back(), name + ": link failed");

  rig cut;
  cut.out.link_up = false;
  cut.log_in(0);
  EXPECT_TRUE(cut.session.ended());
  EXPECT_EQ(cut.out.lines.back(), name + ": link failed");
  EXPECT_EQ(cut.stats.requests, 0) << "a request that could not go out was never made";
}

TEST(poll_session, stopping_awaits_the_outstanding_answer) {
  rig r;
  r.log_in(0);
  r.session.stop(t0 + milliseconds(10));
  EXPECT_FALSE(r.session.ended());
  EXPECT_EQ(r.wake_after(10), milliseconds(50)) << "no window for a late answer once stopping";
  r.receive(good_answer, 20);
  EXPECT_TRUE(r.session.ended());
  EXPECT_EQ(r.out.sent, 1) << "no new poll";
  EXPECT_EQ(r.stats.good, 1);
  EXPECT_EQ(r.stats.devices_failed, 0) << "stopped, not failed";
  EXPECT_EQ(r.stats.devices_completed, 0);
  EXPECT_EQ(r.out.lines.size(), 2U) << "a stopped device ends without a line";

  rig overdue;
  overdue.log_in(0);
  // The timeout at 50 has passed, so at 70 nothing but a late answer could still come; stop gives
  // that up and counts no answer at once.
  overdue.pass(60);
  overdue.session.stop(t0 + milliseconds(70));
  EXPECT_TRUE(overdue.session.ended());
  EXPECT_EQ(overdue.errors(poll_error::no_answer), 1) << "an overdue answer is not awaited";
  overdue.expect_requests_add_up();

  rig waiting;
  waiting.session.stop(t0);
  EXPECT_TRUE(waiting.session.ended()) << "a connection not logged in ends at once";
  EXPECT_EQ(waiting.stats.logins_refused, 0);
}

TEST(poll_session, ending_at_once_counts_the_outstanding_requests_abandoned) {
  poll_settings s = test_settings();
  s.in_flight = 3;
  s.polls = 0;
  s.interval_ms = 0;
  rig r(s);
  r.log_in(0);
  EXPECT_EQ(r.out.sent, 3);
  r.receive(good_answer, 1);
  EXPECT_EQ(r.out.sent, 4) << "the answered request's place is taken at once";
  r.session.abandon();
  EXPECT_TRUE(r.session.ended());
  EXPECT_EQ(r.stats.abandoned, 3);
  EXPECT_EQ(r.stats.requests, 4);
  r.expect_requests_add_up();
}

TEST(poll_session, a_session_is_reused_for_the_next_connection) {
  rig r;
  r.log_in(0);
  r.receive(good_answer, 1);
  r.session.link_closed(false);
  r.session.begin("10.0.0.10:4001", t0 + milliseconds(5));
  EXPECT_FALSE(r.session.logged_in());
  r.receive("*next#code#parser*", 6);
  EXPECT_EQ(r.out.lines.back(), "next (10.0.0.10:4001): logged in, product next, parser parser");
  r.receive(good_answer, 7);
  // The poll count starts again with begin: the poll of the first connection does not count
  // towards the limit of 2, so the new device needs two of its own, sent at 6 and, due at 106, at
  // 107 ms.
  r.pass(107);
  r.receive(good_answer, 108);
  EXPECT_EQ(r.out.lines.back(), "next (10.0.0.10:4001): 2 polls done");
  EXPECT_EQ(r.stats.devices_seen, 2);
  EXPECT_EQ(r.stats.devices_completed, 1);
}

struct schedule_case {
  const char* name;
  int due_ms;
  int sent_ms;
  int next_ms;
};

// The result is the first slot, due plus a whole number of intervals, that is later than the time
// sent. Due 1000 and sent 1250 give 1300, as 1100 and 1200 have passed; sent exactly at 1100 gives
// 1200. Skipped slots are not made up for.
TEST(poll_session, the_next_poll_keeps_to_the_schedule_of_the_first) {
  const schedule_case cases[] = {
      {"sent when due", 1000, 1000, 1100},
      {"sent late within the interval", 1000, 1070, 1100},
      {"sent at the next slot: that slot is taken by it", 1000, 1100, 1200},
      {"a whole interval late: the missed slot is skipped", 1000, 1250, 1300},
      {"several intervals late", 1000, 1599, 1600},
  };
  for (const schedule_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_poll_time(t0 + milliseconds(c.due_ms), t0 + milliseconds(c.sent_ms),
                             milliseconds(100)),
              t0 + milliseconds(c.next_ms));
  }
  EXPECT_EQ(next_poll_time(t0, t0 + milliseconds(7), milliseconds(0)), t0 + milliseconds(7))
      << "without an interval, the next poll is due at once";
}

TEST(poll_session, devices_logged_in_together_are_polled_spread_over_the_interval) {
  // A wave of logins: every device logs in at the same millisecond, answers at once, and is
  // polled until stopped. Their polls must spread over the interval and stay in their places.
  poll_settings s = test_settings();
  s.spread_first_poll = true;
  s.polls = 0;
  s.interval_ms = 1000;
  s.timeout_ms = 500;
  s.quiet = true;
  const poll_plan plan(s);
  poll_stats stats;
  recorder out;
  loop_share share{plan, stats, out, {}};
  // A fixed seed repeats the same draws from run to run, so the bounds on the spread do not fail
  // by chance.
  share.draws.seed(42);
  constexpr int devices = 2000;
  std::deque<poll_session> sessions;
  std::vector<poll_clock::time_point> first_polls;
  for (int k = 0; k < devices; ++k) {
    poll_session& session = sessions.emplace_back(share, out);
    session.begin(peer, t0);
    session.received(text_bytes("*dev#code#parser*"), t0);
    first_polls.push_back(session.next_wake(t0));
  }
  EXPECT_EQ(out.sent, 0) << "no poll goes out with its login";
  std::array<int, 10> per_tenth{};
  for (const poll_clock::time_point at : first_polls) {
    ASSERT_GE(at, t0);
    ASSERT_LT(at, t0 + milliseconds(1000));
    ++per_tenth[static_cast<std::size_t>((at - t0) / milliseconds(100))];
  }
  for (const int count : per_tenth) {
    // 2000 devices make 200 per tenth on average; the bounds work out to 140 and 260.
    EXPECT_GT(count, devices / 10 * 7 / 10) << "each tenth of the interval holds about a tenth";
    EXPECT_LT(count, devices / 10 * 13 / 10);
  }
  // Each device is polled at its place, answered some time later (the later the further into the
  // run), and its next poll is due an interval after the first was, not after the answer.
  for (int k = 0; k < devices; ++k) {
    poll_session& session = sessions[static_cast<std::size_t>(k)];
    const poll_clock::time_point due = first_polls[static_cast<std::size_t>(k)];
    session.time_passed(due);
    // The delay is at most 299 ms, below the 500 ms timeout, so the answers all count as good.
    const auto answered = due + milliseconds(k % 300);
    session.received(good_answer, answered);
    EXPECT_EQ(session.next_wake(answered), due + milliseconds(1000)) << "device " << k;
  }
  EXPECT_EQ(out.sent, devices);
  EXPECT_EQ(stats.good, devices);
}

}  // namespace
}  // namespace rtusim::rtupoll

namespace rtusim::rtupoll {
namespace {

// The requests of a Modbus TCP session as the link took them.
struct tcp_recorder final : line_sink, request_sink {
  std::vector<std::string> lines;
  std::vector<bytes> sent;
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  bool send(std::span<const std::uint8_t> data) override {
    sent.emplace_back(data.begin(), data.end());
    return true;
  }
};

// Builds a Modbus TCP frame: transaction, protocol and length, high byte first, then the unit id
// and PDU, which the length counts. frame[4], the high byte of the length, stays 0, so
// unit_and_pdu may hold at most 255 bytes. It serves for the expected requests too, as they have
// the same header.
bytes mbap_answer(std::uint16_t transaction, bytes unit_and_pdu, std::uint16_t protocol = 0) {
  // Made at its full size at once: gcc 12's optimiser misreads a vector grown from a short list as
  // a write past its first bytes.
  bytes frame(6 + unit_and_pdu.size());
  frame[0] = static_cast<std::uint8_t>(transaction >> 8);
  frame[1] = static_cast<std::uint8_t>(transaction);
  frame[2] = static_cast<std::uint8_t>(protocol >> 8);
  frame[3] = static_cast<std::uint8_t>(protocol);
  frame[5] = static_cast<std::uint8_t>(unit_and_pdu.size());
  std::copy(unit_and_pdu.begin(), unit_and_pdu.end(), frame.begin() + 6);
  return frame;
}

// With no interval and four places in flight, all four polls go out with the login, and the
// session ends once the four are settled.
poll_settings tcp_settings() {
  poll_settings s = test_settings();
  s.framing = link::framing::tcp;
  s.in_flight = 4;
  s.polls = 4;
  s.interval_ms = 0;
  return s;
}

// A Modbus TCP session with four polls in flight, logged in at t0.
struct tcp_rig {
  // The member initialisers run before this body, in the order declared, so share and session must
  // stay below what they refer to.
  tcp_rig() { session.begin(peer, t0), session.received(text_bytes("*dev#code#parser*"), t0); }
  const poll_plan plan{tcp_settings()};
  poll_stats stats;
  tcp_recorder out;
  loop_share share{plan, stats, out, {}};
  poll_session session{share, out};
};

TEST(poll_session, modbus_tcp_matches_answers_by_transaction_id_with_several_in_flight) {
  tcp_rig r;
  poll_stats& stats = r.stats;
  tcp_recorder& out = r.out;
  poll_session& session = r.session;
  ASSERT_EQ(out.sent.size(), 4U) << "four in flight at once";
  for (std::uint16_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out.sent[k],
              mbap_answer(static_cast<std::uint16_t>(k + 1), {0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
  }
  const bytes values{0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B};
  bytes stream;
  // Requests 2 and 1 get good answers, 3 an exception, and 4 a frame whose byte count says 4 while
  // 5 bytes follow. The frame with protocol 1 must leave request 3 open, or the exception after it
  // would find no request to match.
  for (const bytes& part : {
           mbap_answer(2, values),  // out of order: still its own request's
           mbap_answer(9, values),  // no request has it: counted, never matched
           text_bytes("*##*"),      // a heartbeat between frames
           mbap_answer(1, values), mbap_answer(3, values, 1),  // a wrong protocol id: dropped
           mbap_answer(3, {0x01, 0x83, 0x02}),
           mbap_answer(4, {0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B, 0x00}),  // one byte long
       }) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  // Split in two inside a frame, as TCP may deliver it.
  session.received(bytes(stream.begin(), stream.begin() + 20), t0 + milliseconds(2));
  // The cut at 20 falls 7 bytes into the second 13-byte frame, after its header and unit id, so
  // this call has to go on from the bytes kept by the one before.
  session.received(bytes(stream.begin() + 20, stream.end()), t0 + milliseconds(3));
  EXPECT_EQ(stats.good, 2);
  const auto errors = [&](poll_error e) { return stats.errors[static_cast<std::size_t>(e)]; };
  EXPECT_EQ(errors(poll_error::wrong_transaction), 1);
  EXPECT_EQ(errors(poll_error::bad_frame), 1);
  EXPECT_EQ(errors(poll_error::exception), 1);
  EXPECT_EQ(errors(poll_error::bad_byte_count), 1);
  EXPECT_EQ(stats.heartbeats, 1);
  EXPECT_TRUE(session.ended()) << "its four polls are done";
  EXPECT_EQ(out.lines.back(), name + ": 4 polls done");

  // A length out of range loses the step: the device is closed.
  tcp_rig lost;
  // The fifth and sixth bytes hold 0x0106 = 262. In Modbus TCP the length counts the unit id and a
  // PDU of at most 253 bytes, so it cannot exceed 254; with a length that cannot be true, the
  // start of the next frame is unknown.
  lost.session.received(bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x06, 0x01, 0x03},
                        t0 + milliseconds(1));
  EXPECT_TRUE(lost.session.ended());
  EXPECT_EQ(lost.stats.errors[static_cast<std::size_t>(poll_error::bad_frame)], 1);
  EXPECT_EQ(lost.out.lines.back(),
            name +
                ": closed: a Modbus TCP header with a length of 262, after which no frame can "
                "be found");
}

}  // namespace
}  // namespace rtusim::rtupoll
