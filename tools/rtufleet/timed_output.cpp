/*
 * Keeps pieces in a first-in, first-out queue where the front alone tells when to wake and what
 * may leave; a send that would start before the last queued piece is shifted whole.
 */
#include "tools/rtufleet/timed_output.h"

#include <algorithm>

namespace rtusim::fleet {

void queue_pieces(timed_output& output, std::vector<shaping::due_piece> pieces) {
  if (pieces.empty()) return;
  // With the last piece due at 100 ms and new ones at 40 and 60, behind is 60 and they queue at
  // 100 and 120.
  const auto behind =
      output.pieces.empty()
          ? output_clock::duration::zero()
          : std::max(output_clock::duration::zero(), output.pieces.back().due - pieces.front().due);
  for (shaping::due_piece& piece : pieces) {
    output.pieces.push_back({piece.due + behind, std::move(piece.bytes)});
  }
}

std::optional<output_clock::time_point> next_due(const timed_output& output) {
  if (output.pieces.empty()) return std::nullopt;
  return output.pieces.front().due;
}

void take_due(timed_output& output, output_clock::time_point now, std::vector<std::uint8_t>& out) {
  while (!output.pieces.empty() && output.pieces.front().due <= now) {
    const std::vector<std::uint8_t>& bytes = output.pieces.front().bytes;
    out.insert(out.end(), bytes.begin(), bytes.end());
    output.pieces.pop_front();
  }
}

}  // namespace rtusim::fleet
