#include "session/answer_source.h"

#include <algorithm>

#include "modbus/responder.h"

namespace rtusim::session {

std::vector<std::uint8_t> random_pairs::answer(std::span<const std::uint8_t> request, time_point) {
  modbus::request_frame frame;
  if (request.size() != frame.size()) return {};
  std::copy(request.begin(), request.end(), frame.begin());
  return modbus::build_response(frame, modbus::fill_random_pairs, random_);
}

}  // namespace rtusim::session
