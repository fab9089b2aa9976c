/*
 * Checks what shape makes of a login, an answer or a heartbeat: the pieces with their due times,
 * the faults that struck and the fate of the send. A table runs the steps of each case in turn
 * through one line_state, so an answer held by one step can go out with the next. Two further
 * tests cover what begin_link clears and what an empty login does. Times are counted from a fixed
 * start, so the tests read no clock and wait for nothing.
 */
#include "shaping/shape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rtusim::shaping {
namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const time_point start{};
// The answer to a read of two holding registers from unit 1.
const bytes answer{0x01, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07, 0x7B, 0xD0};
const bytes heartbeat{'*', '#', '#', '*'};
const bytes login{'*', 'd', '#', 'c', '#', 'p', '*'};
// The login with one more byte, x, after its c; the wrong-code case expects it in place of the
// login.
const bytes wrong_login{'*', 'd', '#', 'c', 'x', '#', 'p', '*'};

bytes joined(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct expected_piece {
  microseconds at;  // from the start
  bytes sent;
  // Lets EXPECT_EQ compare whole vectors, so a missing, extra or reordered piece fails.
  bool operator==(const expected_piece&) const = default;
};

// One send at a time from the start, and what it must become.
struct step {
  outgoing_kind kind;
  microseconds at;
  std::vector<expected_piece> pieces;
  std::vector<fault_kind> faults;
  // An answer held for merging has this fate too, although its step expects no pieces.
  answer_fate fate = answer_fate::sent;
};

struct shape_case {
  const char* name;
  // An empty optional, here or in serial, reaches shape as a null pointer: no faults, or no serial
  // line.
  std::optional<fault_settings> faults;
  std::optional<serial_line> serial;
  std::vector<step> steps;
};

// A kind other than answer or text gives the login. The reference is to a constant of the whole
// run, so it stays valid after the call.
const bytes& sent_for(outgoing_kind kind) {
  return kind == outgoing_kind::answer ? answer : kind == outgoing_kind::text ? heartbeat : login;
}

TEST(shape, a_send_becomes_its_pieces_at_their_times_with_its_faults_and_fate) {
  using k = outgoing_kind;
  using f = fault_kind;
  // The 9 answer bytes as a line that packs 4 at a time cuts them: 4, 4 and 1.
  const bytes first_piece(answer.begin(), answer.begin() + 4);
  const bytes second_piece(answer.begin() + 4, answer.begin() + 8);
  const bytes last_piece(answer.begin() + 8, answer.end());
  // Due times here count from the start and are not pauses between pieces. The delayed answer is
  // due at 1 + 20 + 9.375 = 30.375 ms, because the line's time follows the delay. Split in 3 with
  // a 5 ms gap, the 9 bytes go 3 at a time at 2, 7 and 12 ms. The exception answer carries 0x83,
  // which is function 0x03 with its high bit set, then the code 2 and a CRC of its own.
  const shape_case cases[] = {
      {"no faults, no line: whole and at once",
       {},
       {},
       {{k::answer, 5ms, {{5ms, answer}}, {}}, {k::text, 6ms, {{6ms, heartbeat}}, {}}}},
      {"a serial line times answers only: 9600 8N1 packed by 4",
       {},
       serial_line{9600, 10, 4},
       {{k::answer, 0ms, {{4167us, first_piece}, {8333us, second_piece}, {9375us, last_piece}}, {}},
        {k::text, 1s, {{1s, heartbeat}}, {}}}},
      {"a delay comes before the serial line's time",
       fault_settings{.delay = 20ms},
       serial_line{9600, 10, 0},
       {{k::answer, 1ms, {{1ms + 20ms + 9375us, answer}}, {f::delay}}}},
      {"a split cuts the answer in pieces a gap apart",
       fault_settings{.split = 1, .split_pieces = 3, .split_gap = 5ms},
       {},
       {{k::answer,
         2ms,
         {{2ms, {answer.begin(), answer.begin() + 3}},
          {7ms, {answer.begin() + 3, answer.begin() + 6}},
          {12ms, {answer.begin() + 6, answer.end()}}},
         {f::split}}}},
      {"a dropped answer sends nothing",
       fault_settings{.drop = 1},
       {},
       {{k::answer, 0ms, {}, {f::drop}, answer_fate::dropped},
        {k::text, 1ms, {{1ms, heartbeat}}, {}}}},
      {"the answer a schedule names closes the link instead",
       fault_settings{.close_after = 2},
       {},
       {{k::answer, 0ms, {{0ms, answer}}, {}},
        {k::answer, 1ms, {}, {f::close}, answer_fate::closed}}},
      {"a reset in place of the answer",
       fault_settings{.reset = 1},
       {},
       {{k::answer, 0ms, {}, {f::reset}, answer_fate::reset}}},
      {"half-open in place of the answer",
       fault_settings{.half_open = 1},
       {},
       {{k::answer, 0ms, {}, {f::half_open}, answer_fate::half_open}}},
      {"an exception in place of the data",
       fault_settings{.exception = 1, .exception_code = 2},
       {},
       {{k::answer, 0ms, {{0ms, {0x01, 0x83, 0x02, 0xC0, 0xF1}}}, {f::exception}}}},
      {"a merged answer goes out with the next send: an answer",
       fault_settings{.merge = 1},
       {},
       {{k::answer, 0ms, {}, {f::merge}}, {k::answer, 3ms, {{3ms, joined({answer, answer})}}, {}}}},
      {"a merged answer goes out with the next send: a heartbeat",
       fault_settings{.merge = 1},
       {},
       {{k::answer, 0ms, {}, {f::merge}},
        {k::text, 3ms, {{3ms, joined({answer, heartbeat})}}, {}}}},
      {"a merge with a heartbeat",
       fault_settings{.merge_heartbeat = 1},
       {},
       {{k::answer, 0ms, {{0ms, joined({answer, heartbeat})}}, {f::merge_heartbeat}}}},
      {"a wrong code",
       fault_settings{.wrong_code = 1},
       {},
       {{k::login, 4ms, {{4ms, wrong_login}}, {f::wrong_code}}}},
      {"a slow login, a byte a gap",
       fault_settings{.slow_login = 1, .slow_login_gap = 30ms},
       {},
       {{k::login,
         0ms,
         {{0ms, {'*'}},
          {30ms, {'d'}},
          {60ms, {'#'}},
          {90ms, {'c'}},
          {120ms, {'#'}},
          {150ms, {'p'}},
          {180ms, {'*'}}},
         {f::slow_login}}}},
      {"answer faults leave a login and a heartbeat alone",
       fault_settings{.drop = 1, .delay = 5ms},
       serial_line{9600, 10, 0},
       {{k::login, 0ms, {{0ms, login}}, {}}, {k::text, 1ms, {{1ms, heartbeat}}, {}}}},
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointers reach into the case, which outlives these settings.
    const line_settings line{c.faults ? &*c.faults : nullptr, c.serial ? &*c.serial : nullptr,
                             heartbeat};
    // A new state for each case keeps held bytes and counts out of the next one, and the fixed
    // seed makes each run draw alike.
    line_state state{{11}, {}, 0};
    for (const step& s : c.steps) {
      SCOPED_TRACE(testing::Message() << "at " << s.at.count() << " us");
      // The wrong login goes along with each kind of send, but only the wrong-code case expects
      // its bytes.
      const shaped result =
          shape(line, state, {s.kind, sent_for(s.kind), wrong_login}, start + s.at);
      std::vector<expected_piece> pieces;
      for (const due_piece& piece : result.pieces) {
        pieces.push_back(
            {std::chrono::duration_cast<microseconds>(piece.due - start), piece.bytes});
      }
      EXPECT_EQ(pieces, s.pieces);
      // Faults are compared as a set of bits, so the order in which a step lists them does not
      // matter.
      fault_set faults;
      for (const fault_kind kind : s.faults) faults.add(kind);
      EXPECT_EQ(result.faults.bits, faults.bits);
      EXPECT_EQ(result.fate, s.fate);
    }
  }
}

TEST(shape, a_new_link_holds_nothing_and_counts_its_answers_afresh) {
  // Merging leaves the first answer in the state, and the limit of 2 shows whether the count
  // restarts.
  const fault_settings faults{.merge = 1, .close_after = 2};
  const line_settings line{&faults, nullptr, heartbeat};
  line_state state{{3}, {}, 0};
  EXPECT_TRUE(shape(line, state, {outgoing_kind::answer, answer}, start).pieces.empty());
  EXPECT_EQ(state.held, answer);
  begin_link(state);
  EXPECT_TRUE(state.held.empty());
  EXPECT_EQ(shape(line, state, {outgoing_kind::text, heartbeat}, start).pieces.front().bytes,
            heartbeat)
      << "the held answer went with the old link";
  // Had the count gone on from the old link, this would be the second answer and would close the
  // link.
  EXPECT_EQ(shape(line, state, {outgoing_kind::answer, answer}, start).fate, answer_fate::sent)
      << "the first answer of the new link";
  EXPECT_EQ(shape(line, state, {outgoing_kind::answer, answer}, start).fate, answer_fate::closed);
}

TEST(shape, an_empty_login_draws_no_fault) {
  const fault_settings faults{.garbled_login = 0.5};
  line_state state{{3}, {}, 0};
  const shaped result = shape({&faults}, state, {outgoing_kind::login, {}}, start);
  EXPECT_TRUE(result.pieces.empty());
  EXPECT_TRUE(result.faults.empty());
  // A chance of 0.5 needs a draw to decide, so an unchanged word shows that none was spent on the
  // empty login.
  EXPECT_EQ(state.random.word, 3U) << "the generator is left as it was";
}

}  // namespace
}  // namespace rtusim::shaping
