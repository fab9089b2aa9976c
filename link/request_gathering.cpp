#include "link/request_gathering.h"

#include <algorithm>

namespace rtusim::link {

namespace {

// Moves bytes from the front of input behind the held ones until length are held. False when
// input runs out first; it is then empty.
bool hold_up_to(std::span<std::uint8_t> held, std::size_t& held_count, std::size_t length,
                std::span<const std::uint8_t>& input) {
  const std::size_t moved = std::min(length - held_count, input.size());
  std::copy_n(input.begin(), moved, held.begin() + static_cast<std::ptrdiff_t>(held_count));
  held_count += moved;
  input = input.subspan(moved);
  return held_count == length;
}

}  // namespace

bool take_request(request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                  modbus::request_frame& request) {
  if (!hold_up_to(gatherer.held, gatherer.held_count, request.size(), input)) return false;
  request = gatherer.held;
  gatherer.held_count = 0;
  return true;
}

bool take_request(sized_request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                  std::span<const std::uint8_t>& request) {
  // The length grows as the bytes that tell it come in: the function, then a write's byte count.
  for (;;) {
    const std::size_t length = modbus::request_length(held_bytes(gatherer));
    if (!hold_up_to(gatherer.held, gatherer.held_count, length, input)) return false;
    if (modbus::request_length(held_bytes(gatherer)) == length) {
      request = held_bytes(gatherer);
      gatherer.held_count = 0;
      return true;
    }
  }
}

std::span<const std::uint8_t> held_bytes(const sized_request_gatherer& gatherer) {
  return std::span(gatherer.held).first(gatherer.held_count);
}

std::span<const std::uint8_t> held_bytes(const request_gatherer& gatherer) {
  return std::span(gatherer.held).first(gatherer.held_count);
}

}  // namespace rtusim::link
