#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "shaping/pieces.h"

namespace rtusim::fleet {

using output_clock = std::chrono::steady_clock;

// The pieces a device has queued and not yet sent, each with the time it is due. Pieces leave in
// the order they were queued: a piece queued with a short pause never overtakes one queued before
// it with a long one, because a link delivers bytes in order.
// A vector from its first piece on rather than a deque: an empty one holds no memory, where a
// deque holds 576 bytes from the start (a quarter of a device's), and most devices never queue.
struct timed_output {
  std::vector<shaping::due_piece> pieces;  // those before first have gone
  std::size_t first = 0;
};

// Whether no piece waits.
inline bool nothing_queued(const timed_output& output) {
  return output.first == output.pieces.size();
}

// Drops every piece that waits.
void clear_queued(timed_output& output);

// Queues the pieces of one send. A send whose first piece would be due before the last one queued
// moves as a whole to that piece's time, its pauses kept.
void queue_pieces(timed_output& output, std::vector<shaping::due_piece> pieces);

// When the first queued piece is due; nothing when none is queued.
std::optional<output_clock::time_point> next_due(const timed_output& output);

// Moves the bytes of every piece due at `now`, in order, to the end of `out`.
void take_due(timed_output& output, output_clock::time_point now, std::vector<std::uint8_t>& out);

}  // namespace rtusim::fleet
