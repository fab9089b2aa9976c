/*
 * Turns a request of exactly one frame's size into a response appended to the caller's bytes,
 * drawing on the device's own random state.
 */
#include "session/answer_source.h"

#include <algorithm>

#include "modbus/responder.h"

namespace rtusim::session {

void random_pairs::append_answer(std::span<const std::uint8_t> request, time_point,
                                 std::vector<std::uint8_t>& into) {
  modbus::request_frame frame;
  if (request.size() != frame.size()) return;
  std::copy(request.begin(), request.end(), frame.begin());
  modbus::append_response(frame, modbus::fill_random_pairs, random_, into);
}

}  // namespace rtusim::session
