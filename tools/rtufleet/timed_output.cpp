#include "tools/rtufleet/timed_output.h"

#include <algorithm>

namespace rtusim::fleet {

void queue_pieces(timed_output& output, output_clock::time_point now,
                  std::vector<timed_piece> pieces) {
  auto due = now;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    due += pieces[k].after;
    if (k == 0 && !output.pieces.empty()) due = std::max(due, output.pieces.back().due);
    output.pieces.push_back({due, std::move(pieces[k].bytes)});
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
