#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shaping/pieces.h"

namespace rtusim::shaping {

// The serial line behind a gateway, which times its answers.
struct serial_line {
  int baud = 9600;
  int bits_per_byte = 10;         // start bit, data bits, parity bit, stop bits: 10 for 8N1
  std::size_t packing_bytes = 0;  // a gateway sends at most this many bytes a piece; 0: no limit
};

// An answer as it comes off a serial line: each byte takes bits_per_byte / baud seconds (9600 8N1:
// about 1.04 ms), and the gateway sends what it has gathered every packing_bytes bytes, each piece
// once its last byte is in. Without a packing limit the whole answer is one piece.
std::vector<timed_piece> serial_pieces(const serial_line& line,
                                       std::span<const std::uint8_t> answer);

// Pieces as they come off a serial line: each piece's bytes are timed as an answer's, and its own
// pause comes in front of the first of them (a delay, or a gap between parts of an answer that a
// fault split).
std::vector<timed_piece> serial_pieces(const serial_line& line, std::vector<timed_piece> pieces);

}  // namespace rtusim::shaping
