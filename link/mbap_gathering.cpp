/*
 * Gathers Modbus TCP frames in two stages, first the header and then the length it gives, with
 * progress kept in the gatherer so that a frame may span several receives.
 */
#include "link/mbap_gathering.h"

#include <algorithm>

#include "link/holding.h"

namespace rtusim::link {

namespace {

void pass_over(mbap_gatherer& gatherer, std::span<const std::uint8_t>& input) {
  const std::size_t passed = std::min(gatherer.skipping, input.size());
  gatherer.skipping -= passed;
  input = input.subspan(passed);
}

}  // namespace

mbap_gathered take_mbap_request(mbap_gatherer& gatherer, std::span<const std::uint8_t>& input,
                                std::span<const std::uint8_t>& frame) {
  pass_over(gatherer, input);
  if (gatherer.skipping > 0) return mbap_gathered::more_needed;
  if (!hold_up_to(gatherer.held, gatherer.held_count, modbus::mbap_header_length, input))
    return mbap_gathered::more_needed;
  // Read afresh on every call that resumes a frame, so no length needs storing; held may by then
  // reach past the header.
  const modbus::mbap_frame read = modbus::mbap(held_bytes(gatherer));
  switch (read.state) {
    case modbus::mbap_state::bad_length:
      frame = held_bytes(gatherer);
      // Only the count is cleared: frame still views these bytes, which stay until a later call
      // overwrites them.
      gatherer.held_count = 0;
      input = {};
      return mbap_gathered::lost;
    case modbus::mbap_state::wrong_protocol:
      frame = held_bytes(gatherer);
      gatherer.held_count = 0;
      // The header has already left input, so only what follows it is skipped, across later calls
      // if need be.
      gatherer.skipping = read.length - modbus::mbap_header_length;
      pass_over(gatherer, input);
      return mbap_gathered::dropped;
    case modbus::mbap_state::incomplete:
    case modbus::mbap_state::good:
      break;
  }
  if (!hold_up_to(gatherer.held, gatherer.held_count, read.length, input))
    return mbap_gathered::more_needed;
  frame = held_bytes(gatherer);
  gatherer.held_count = 0;
  return mbap_gathered::request;
}

std::span<const std::uint8_t> held_bytes(const mbap_gatherer& gatherer) {
  return std::span(gatherer.held).first(gatherer.held_count);
}

}  // namespace rtusim::link
