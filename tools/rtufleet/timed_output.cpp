#include "tools/rtufleet/timed_output.h"

#include <algorithm>

namespace rtusim::fleet {

void queue_pieces(timed_output& output, std::vector<shaping::due_piece> pieces) {
  if (pieces.empty()) return;
  const auto behind =
      nothing_queued(output)
          ? output_clock::duration::zero()
          : std::max(output_clock::duration::zero(), output.pieces.back().due - pieces.front().due);
  for (shaping::due_piece& piece : pieces) {
    output.pieces.push_back({piece.due + behind, std::move(piece.bytes)});
  }
}

std::optional<output_clock::time_point> next_due(const timed_output& output) {
  if (nothing_queued(output)) return std::nullopt;
  return output.pieces[output.first].due;
}

void take_due(timed_output& output, output_clock::time_point now, std::vector<std::uint8_t>& out) {
  while (!nothing_queued(output) && output.pieces[output.first].due <= now) {
    const std::vector<std::uint8_t>& bytes = output.pieces[output.first].bytes;
    out.insert(out.end(), bytes.begin(), bytes.end());
    ++output.first;
  }
  if (nothing_queued(output)) {
    clear_queued(output);
  } else if (output.first * 2 > output.pieces.size()) {
    // The pieces gone are dropped once they are the half: a queue that never empties stays small.
    output.pieces.erase(output.pieces.begin(),
                        output.pieces.begin() + static_cast<std::ptrdiff_t>(output.first));
    output.first = 0;
  }
}

void clear_queued(timed_output& output) {
  output.pieces.clear();
  output.first = 0;
}

}  // namespace rtusim::fleet
