/*
 * Checks what is passed on and what is held when receives cut heartbeats or join them to answers.
 */
#include "pty_bridge.h"

#include <gtest/gtest.h>

#include "support/frames.h"

namespace rtusim::test {
namespace {

TEST(without_heartbeats, passes_answers_and_holds_back_a_heartbeat_split_across_receives) {
  const bytes answer = with_crc({1, 3, 2, 0, 42});
  const bytes beat = bytes_of("*##*");
  struct step {
    const char* name;
    bytes received;
    bytes passed;
    bytes held;
  };
  bytes answer_then_beat = answer;
  answer_then_beat.insert(answer_then_beat.end(), beat.begin(), beat.end());
  bytes beat_then_answer = beat;
  beat_then_answer.insert(beat_then_answer.end(), answer.begin(), answer.end());
  const std::vector<step> steps = {
      {"an answer", answer, answer, {}},
      {"a heartbeat", beat, {}, {}},
      {"an answer and a heartbeat", answer_then_beat, answer, {}},
      {"a heartbeat and an answer", beat_then_answer, answer, {}},
      {"half a heartbeat", {'*', '#'}, {}, {'*', '#'}},
      {"its other half and an answer", {'#', '*', 1, 3}, {1, 3}, {}},
      {"a star that starts no heartbeat", {'*', 1}, {'*', 1}, {}},
  };
  // One buffer serves all the steps, as it does between a link's receives, so their order matters:
  // the "*#" that one step leaves held is completed by the next step's "#*", and only that step's
  // 1 and 3 pass. A step put between those two would change what both see.
  bytes pending;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    pending.insert(pending.end(), s.received.begin(), s.received.end());
    EXPECT_EQ(hex(without_heartbeats(pending)), hex(s.passed));
    EXPECT_EQ(hex(pending), hex(s.held));
  }
}

}  // namespace
}  // namespace rtusim::test
