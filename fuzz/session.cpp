// A device session fed any request stream, cut into pieces with silences between some of them:
// every request it takes is answered or traced as an error command, every answer is a whole frame
// that echoes its request's unit and function, steps come in their order, and nothing follows the
// end. The first byte seeds the cuts and the silences; the rest is the stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "modbus/crc16.h"
#include "session/device_session.h"

namespace {

using namespace rtusim::session;

// Checks the steps of one event, in order.
void check(const session_output& out, bool& ended) {
  std::span<const std::uint8_t> request;
  bool answered = true;  // the request before has its answer or its error command
  for (const step& s : out.steps) {
    if (ended) std::abort();
    if (const auto* frame = std::get_if<frame_step>(&s)) {
      const auto bytes = out.bytes_of(frame->bytes);
      switch (frame->event) {
        case frame_event::request:
          if (!answered || bytes.empty()) std::abort();
          request = bytes;
          answered = false;
          break;
        case frame_event::answer:
          if (answered || bytes.size() < 5 || bytes[0] != request[0] || bytes[1] != request[1] ||
              rtusim::modbus::crc16_modbus(bytes.data(), bytes.size()) != 0) {
            std::abort();
          }
          answered = true;
          break;
        case frame_event::error_command:
          if (answered) std::abort();
          answered = true;
          break;
        case frame_event::heartbeat:
          if (!answered) std::abort();
          break;
      }
    } else if (std::holds_alternative<end_step>(s)) {
      ended = true;
    }
  }
  if (!answered) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  unsigned seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const session_settings settings;
  random_pairs answers(seed);
  time_point now{};
  device_session session(settings, answers, now);
  session_output out;
  bool ended = false;
  for (std::size_t fed = 0; fed < stream.size() && !ended;) {
    seed = seed * 1103515245U + 12345U;
    const std::size_t piece = std::min(stream.size() - fed, std::size_t{1} + (seed >> 16) % 40);
    session.received(stream.subspan(fed, piece), now, out);
    fed += piece;
    if ((seed >> 8) % 4 == 0) {
      now += settings.heartbeat_period;
      session.time_passed(now, out);
    }
    check(out, ended);
    out.clear();
  }
  if (session.ended() != ended) std::abort();
  return 0;
}
