// A request stream cut into pieces: every complete 8-byte request comes out exactly once and in
// order, and a partial request is held, never taken.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/request_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the piece sizes; the rest is the stream.
  unsigned piece_seed = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  rtusim::request_buffer buffer;
  std::vector<std::uint8_t> taken;
  std::size_t fed = 0;
  while (fed < length) {
    piece_seed = piece_seed * 1103515245U + 12345U;
    const auto space = rtusim::receive_space(buffer);
    if (space.empty()) std::abort();
    const std::size_t piece =
        std::min({length - fed, space.size(), std::size_t{1} + (piece_seed >> 16) % 40});
    std::memcpy(space.data(), stream + fed, piece);
    rtusim::commit_received(buffer, piece);
    fed += piece;
    rtusim::modbus::request_frame request;
    while (rtusim::take_request(buffer, request)) {
      taken.insert(taken.end(), request.begin(), request.end());
    }
    if (rtusim::held_bytes(buffer).size() >= request.size()) std::abort();
  }
  const std::size_t whole = length / 8 * 8;
  if (taken.size() != whole || !std::equal(taken.begin(), taken.end(), stream)) std::abort();
  const auto held = rtusim::held_bytes(buffer);
  if (held.size() != length - whole || !std::equal(held.begin(), held.end(), stream + whole)) {
    std::abort();
  }
  return 0;
}
