/*
 * Cuts the stream into requests by measuring the held bytes again whenever more are held, until
 * their length is known.
 */
#include "link/request_gathering.h"

#include "link/holding.h"

namespace rtusim::link {

gathered take_request(request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                      std::span<const std::uint8_t>& frame) {
  // The length grows as the bytes that tell it come in: the function, then a byte count.
  for (;;) {
    const modbus::request_length_result length = modbus::request_length(held_bytes(gatherer));
    if (length.state == modbus::length_state::unknown_function) {
      // Running out of input is fine here: frame is then just shorter.
      hold_up_to(gatherer.held, gatherer.held_count, gatherer.held.size(), input);
      input = {};
      frame = held_bytes(gatherer);
      gatherer.held_count = 0;
      return gathered::not_a_request;
    }
    // Takes no more than the length so far, so of two 8-byte requests in one receive the second
    // stays in input for the next call.
    if (!hold_up_to(gatherer.held, gatherer.held_count, length.length, input))
      return gathered::more_needed;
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
