#pragma once

// A device session fed a request stream cut into pieces, with silences between some of them, and
// the checks it passes whatever its answer source: every request it takes is answered or traced as
// an error command, every answer is a whole frame that echoes its request's unit and function,
// steps come in their order, and nothing follows the end.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "modbus/crc16.h"
#include "session/device_session.h"
#include "session/output.h"

// Whether a device may answer with an exception (the function with its top bit set, one code).
enum class answer_kinds { replies_only, replies_and_exceptions };

inline bool echoes(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> request,
                   answer_kinds kinds) {
  if (answer.size() < 5 || answer[0] != request[0]) return false;
  if (answer[1] == request[1]) return true;
  return kinds == answer_kinds::replies_and_exceptions && answer[1] == (request[1] | 0x80) &&
         answer.size() == 5;
}

// Checks the steps of one event, in order; ended says whether an end step came, now or before.
inline void check_steps(const rtusim::session::session_output& out, answer_kinds kinds,
                        bool& ended) {
  using namespace rtusim::session;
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
          if (answered || !echoes(bytes, request, kinds) ||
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

// Feeds the stream to the session from now on, cut and paused as the seed decides, checking the
// steps of every event.
inline void feed_session(rtusim::session::device_session& session,
                         const rtusim::session::session_settings& settings, unsigned seed,
                         std::span<const std::uint8_t> stream, rtusim::session::time_point now,
                         answer_kinds kinds) {
  rtusim::session::session_output out;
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
    check_steps(out, kinds, ended);
    out.clear();
  }
  if (session.ended() != ended) std::abort();
}
