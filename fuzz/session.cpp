// rtusim's device session fed any request stream (fuzzed_session.h says what it must do). The
// first byte seeds the answers, the cuts and the silences; the rest is the stream.

#include <cstdint>
#include <span>

#include "fuzzed_session.h"
#include "session/answer_source.h"

using namespace rtusim::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned seed = data[0];
  const session_settings settings;
  random_pairs answers(seed);
  const time_point now{};
  device_session session(settings, answers, now);
  feed_session(session, settings, seed, std::span(data + 1, size - 1), now,
               answer_kinds::replies_only);
  return 0;
}
