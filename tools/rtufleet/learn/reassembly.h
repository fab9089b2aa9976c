#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/rtufleet/learn/capture.h"

namespace rtusim::learn {

// Where a piece of a direction's bytes begins, and when the receiver could first have read it:
// the time of the segment that made it contiguous with what came before.
struct piece_mark {
  std::size_t offset = 0;
  double time = 0;
  std::size_t frame = 0;
};

// One direction of a connection, its bytes in stream order as the receiver read them.
struct stream_direction {
  std::vector<std::uint8_t> bytes;
  std::vector<piece_mark> pieces;  // rising offsets, the first at 0
  // Offsets where bytes the capture never held are missing; what is read there starts afresh.
  std::vector<std::size_t> gaps;
  std::size_t retransmitted = 0;  // segments, or their parts, that came again
  std::size_t missing = 0;        // bytes the gaps took

  // The time the byte at offset was first readable.
  double time_at(std::size_t offset) const;
};

// One TCP connection: the side that opened it (sent the SYN, or, when the capture starts later,
// the end on the higher port, as a connect's port is) and the side it opened it to.
struct tcp_stream {
  endpoint client;
  endpoint server;
  bool opened_in_capture = false;  // the SYN is in the capture
  bool closed_in_capture = false;  // a FIN or RST is
  double start = 0;                // its first segment's time
  std::size_t first_frame = 0;
  stream_direction to_server;
  stream_direction to_client;
};

// The connections of a capture's segments, each direction reassembled as a receiver would:
// retransmissions and overlaps give their bytes once (the first copy wins, as most analysers have
// it), segments out of order wait for the ones before them, sequence numbers wrap, a connection
// seen from its middle starts at its first segment, and what never came is a gap. A SYN on the
// addresses of a connection that has ended starts a new one. In the order they began.
std::vector<tcp_stream> reassemble(std::span<const tcp_segment> segments);

}  // namespace rtusim::learn
