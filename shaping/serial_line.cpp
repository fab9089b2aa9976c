#include "shaping/serial_line.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace rtusim::shaping {

std::vector<timed_piece> serial_pieces(const serial_line& line,
                                       std::span<const std::uint8_t> answer) {
  const std::size_t size = line.packing_bytes > 0 ? line.packing_bytes : answer.size();
  const double byte_us = 1e6 * line.bits_per_byte / line.baud;
  std::vector<timed_piece> pieces;
  // Times are counted from the answer's start and rounded once each, so the pieces add up to the
  // whole answer's time without the rounding of each piece piling up.
  long long sent_us = 0;
  for (std::size_t from = 0; from < answer.size(); from += size) {
    const std::size_t to = std::min(answer.size(), from + size);
    const auto done_us = std::llround(byte_us * static_cast<double>(to));
    pieces.push_back({std::chrono::microseconds(done_us - sent_us),
                      std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(from),
                                                answer.begin() + static_cast<std::ptrdiff_t>(to))});
    sent_us = done_us;
  }
  return pieces;
}

std::vector<timed_piece> serial_pieces(const serial_line& line, std::vector<timed_piece> pieces) {
  std::vector<timed_piece> timed;
  for (const timed_piece& piece : pieces) {
    std::vector<timed_piece> through = serial_pieces(line, piece.bytes);
    if (through.empty()) continue;
    through.front().after += piece.after;
    timed.insert(timed.end(), std::make_move_iterator(through.begin()),
                 std::make_move_iterator(through.end()));
  }
  return timed;
}

}  // namespace rtusim::shaping
