#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace rtusim::shaping {

using time_point = std::chrono::steady_clock::time_point;

// Bytes a device sends after a pause: the pause of a send's first piece counts from the moment it
// is sent, that of each further piece from the piece before it. An answer is shaped into pieces
// this way when it is to arrive late or in fragments, as over a slow or packing link.
struct timed_piece {
  std::chrono::microseconds after{0};
  std::vector<std::uint8_t> bytes;
};

// The same with the time each piece is due.
struct due_piece {
  time_point due;
  std::vector<std::uint8_t> bytes;
};

}  // namespace rtusim::shaping
