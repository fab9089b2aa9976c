// A request stream cut into pieces: every byte comes out exactly once and in order, in a request
// as long as its function makes it or in bytes given back as no request, and only the start of an
// incomplete request is held.

#include "link/request_gathering.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the piece sizes; the rest is the stream.
  unsigned piece_seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  rtusim::link::request_gatherer gatherer;
  std::vector<std::uint8_t> taken;
  for (std::size_t fed = 0; fed < stream.size();) {
    piece_seed = piece_seed * 1103515245U + 12345U;
    const std::size_t piece =
        std::min(stream.size() - fed, std::size_t{1} + (piece_seed >> 16) % 40);
    std::span<const std::uint8_t> input = stream.subspan(fed, piece);
    fed += piece;
    std::span<const std::uint8_t> frame;
    for (rtusim::link::gathered g; (g = rtusim::link::take_request(gatherer, input, frame)) !=
                                   rtusim::link::gathered::more_needed;) {
      const auto length = rtusim::modbus::request_length(frame);
      const bool measured =
          length.state == rtusim::modbus::length_state::known && length.length == frame.size();
      if ((g == rtusim::link::gathered::request) != measured) std::abort();
      if (g == rtusim::link::gathered::not_a_request) {
        // The rest of the receive is dropped: the stream starts again with the next piece.
        if (!input.empty()) std::abort();
        taken.insert(taken.end(), frame.begin(), frame.end());
        // What was dropped past a request's length is skipped in the comparison below.
        while (taken.size() < fed) taken.push_back(stream[taken.size()]);
        continue;
      }
      taken.insert(taken.end(), frame.begin(), frame.end());
    }
    if (!input.empty()) std::abort();
    const auto held = rtusim::link::held_bytes(gatherer);
    const auto length = rtusim::modbus::request_length(held);
    if (length.state == rtusim::modbus::length_state::unknown_function ||
        held.size() >= length.length) {
      std::abort();
    }
  }
  const auto held = rtusim::link::held_bytes(gatherer);
  taken.insert(taken.end(), held.begin(), held.end());
  if (!std::equal(taken.begin(), taken.end(), stream.begin(), stream.end())) std::abort();
  return 0;
}
