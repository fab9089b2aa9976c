// A request stream cut into pieces: every complete 8-byte request comes out exactly once and in
// order, and the start of an incomplete one is held, never taken.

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
    rtusim::modbus::request_frame request;
    while (rtusim::link::take_request(gatherer, input, request)) {
      taken.insert(taken.end(), request.begin(), request.end());
    }
    if (!input.empty() || rtusim::link::held_bytes(gatherer).size() >= request.size()) {
      std::abort();
    }
  }
  const std::size_t whole = stream.size() / 8 * 8;
  if (taken.size() != whole || !std::equal(taken.begin(), taken.end(), stream.begin())) {
    std::abort();
  }
  const auto held = rtusim::link::held_bytes(gatherer);
  if (held.size() != stream.size() - whole ||
      !std::equal(held.begin(), held.end(), stream.begin() + static_cast<std::ptrdiff_t>(whole))) {
    std::abort();
  }
  return 0;
}
