#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace rtusim::fleet {

using output_clock = std::chrono::steady_clock;

// Bytes a device sends after a pause: the pause of the first piece of a send counts from the
// moment it is queued, that of each further piece from the piece before it. An answer is shaped
// into pieces this way when it is to arrive late or in fragments, as over a slow or packing link.
struct timed_piece {
  std::chrono::microseconds after{0};
  std::vector<std::uint8_t> bytes;
};

// The pieces a device has queued and not yet sent, each with the time it is due. Pieces leave in
// the order they were queued: a piece queued with a short pause never overtakes one queued before
// it with a long one, because a link delivers bytes in order.
struct timed_output {
  struct due_piece {
    output_clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<due_piece> pieces;
};

// Queues the pieces of one send, whose first pause counts from `now`.
void queue_pieces(timed_output& output, output_clock::time_point now,
                  std::vector<timed_piece> pieces);

// When the first queued piece is due; nothing when none is queued.
std::optional<output_clock::time_point> next_due(const timed_output& output);

// Moves the bytes of every piece due at `now`, in order, to the end of `out`.
void take_due(timed_output& output, output_clock::time_point now, std::vector<std::uint8_t>& out);

}  // namespace rtusim::fleet
