#include "link/request_gathering.h"

#include <algorithm>

namespace rtusim::link {

namespace {

// Moves bytes from the front of input behind the held ones until length are held. False when
// input runs out first; it is then empty.
bool hold_up_to(request_gatherer& gatherer, std::size_t length,
                std::span<const std::uint8_t>& input) {
  const std::size_t moved = std::min(length - gatherer.held_count, input.size());
  std::copy_n(input.begin(), moved,
              gatherer.held.begin() + static_cast<std::ptrdiff_t>(gatherer.held_count));
  gatherer.held_count += moved;
  input = input.subspan(moved);
  return gatherer.held_count == length;
}

}  // namespace

gathered take_request(request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                      std::span<const std::uint8_t>& frame) {
  // The length grows as the bytes that tell it come in: the function, then a byte count.
  for (;;) {
    const modbus::request_length_result length = modbus::request_length(held_bytes(gatherer));
    if (length.state == modbus::length_state::unknown_function) {
      hold_up_to(gatherer, gatherer.held.size(), input);
      input = {};
      frame = held_bytes(gatherer);
      gatherer.held_count = 0;
      return gathered::not_a_request;
    }
    if (!hold_up_to(gatherer, length.length, input)) return gathered::more_needed;
    if (length.state == modbus::length_state::known) {
      frame = held_bytes(gatherer);
      gatherer.held_count = 0;
      return gathered::request;
    }
  }
}

std::span<const std::uint8_t> held_bytes(const request_gatherer& gatherer) {
  return std::span(gatherer.held).first(gatherer.held_count);
}

}  // namespace rtusim::link
