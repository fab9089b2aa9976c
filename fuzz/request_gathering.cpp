// A request stream cut into pieces: every complete 8-byte request comes out exactly once and in
// order, and the start of an incomplete one is held, never taken. The gathering by function length
// keeps the same promises, each request as long as its function makes it.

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
  rtusim::link::sized_request_gatherer sized;
  std::vector<std::uint8_t> taken;
  std::vector<std::uint8_t> sized_taken;
  for (std::size_t fed = 0; fed < stream.size();) {
    piece_seed = piece_seed * 1103515245U + 12345U;
    const std::size_t piece =
        std::min(stream.size() - fed, std::size_t{1} + (piece_seed >> 16) % 40);
    std::span<const std::uint8_t> input = stream.subspan(fed, piece);
    std::span<const std::uint8_t> sized_input = input;
    fed += piece;
    std::span<const std::uint8_t> sized_request;
    while (rtusim::link::take_request(sized, sized_input, sized_request)) {
      if (sized_request.size() != rtusim::modbus::request_length(sized_request)) std::abort();
      sized_taken.insert(sized_taken.end(), sized_request.begin(), sized_request.end());
    }
    const auto sized_held = rtusim::link::held_bytes(sized);
    if (!sized_input.empty() || sized_held.size() >= rtusim::modbus::request_length(sized_held)) {
      std::abort();
    }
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
  sized_taken.insert(sized_taken.end(), rtusim::link::held_bytes(sized).begin(),
                     rtusim::link::held_bytes(sized).end());
  if (!std::equal(sized_taken.begin(), sized_taken.end(), stream.begin(), stream.end())) {
    std::abort();
  }
  const auto held = rtusim::link::held_bytes(gatherer);
  if (held.size() != stream.size() - whole ||
      !std::equal(held.begin(), held.end(), stream.begin() + static_cast<std::ptrdiff_t>(whole))) {
    std::abort();
  }
  return 0;
}
