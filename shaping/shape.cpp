/*
 * Turns one send into pieces with absolute due times: faults are drawn first, then an answer's
 * pieces pass through the serial line's timing, and last the pauses are summed from now. With
 * faults set, line_state carries a merged answer over to a later answer or text, so a device's
 * sends must be shaped in the order they go out, with begin_link before each new link.
 */
#include "shaping/shape.h"

#include <utility>

namespace rtusim::shaping {

namespace {

std::vector<timed_piece> whole(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return {timed_piece{microseconds{0}, {bytes.begin(), bytes.end()}}};
}

std::vector<timed_piece> pieces_of(const line_settings& line, line_state& state,
                                   const outgoing& what, shaped& result) {
  // An empty login (a gateway that registers only in front of its answers) draws no faults.
  if (line.faults == nullptr || (what.kind == outgoing_kind::login && what.bytes.empty())) {
    return whole(what.bytes);
  }
  const fault_settings& settings = *line.faults;
  switch (what.kind) {
    case outgoing_kind::answer: {
      // The count rises before the call, so a link's first answer is number 1, as close_after and
      // reset_after expect. A dropped answer counts too.
      const answer_faults faults =
          plan_answer(settings, state.random, ++state.answers_on_link, !state.held.empty());
      result.faults = faults.kinds;
      result.fate = faults.fate;
      return answer_pieces(settings, faults, what.bytes, state.held, line.heartbeat);
    }
    case outgoing_kind::text: {
      std::vector<std::uint8_t> bytes;
      // The swap empties held, so the merged answer goes out once, in front of this text.
      bytes.swap(state.held);
      bytes.insert(bytes.end(), what.bytes.begin(), what.bytes.end());
      return {timed_piece{microseconds{0}, std::move(bytes)}};
    }
    case outgoing_kind::login: {
      const login_faults faults = plan_login(settings, state.random);
      result.faults = faults.kinds;
      return login_pieces(settings, faults, what.bytes, what.with_wrong_code);
    }
  }
  return {};
}

}  // namespace

void begin_link(line_state& state) {
  state.held.clear();
  state.answers_on_link = 0;
}

shaped shape(const line_settings& line, line_state& state, const outgoing& what, time_point now) {
  shaped result;
  std::vector<timed_piece> pieces = pieces_of(line, state, what, result);
  if (what.kind == outgoing_kind::answer && line.serial != nullptr) {
    pieces = serial_pieces(*line.serial, std::move(pieces));
  }
  // Each pause adds to the one before: pauses of 5000 and 10000 us fall due at now + 5000 and now
  // + 15000.
  time_point due = now;
  result.pieces.reserve(pieces.size());
  for (timed_piece& piece : pieces) {
    due += piece.after;
    result.pieces.push_back({due, std::move(piece.bytes)});
  }
  return result;
}

}  // namespace rtusim::shaping
