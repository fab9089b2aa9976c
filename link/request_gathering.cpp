#include "link/request_gathering.h"

#include <algorithm>

namespace rtusim::link {

bool take_request(request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                  modbus::request_frame& request) {
  const std::size_t wanted = request.size() - gatherer.held_count;
  const auto rest_of_held =
      gatherer.held.begin() + static_cast<std::ptrdiff_t>(gatherer.held_count);
  if (input.size() < wanted) {
    std::copy(input.begin(), input.end(), rest_of_held);
    gatherer.held_count += input.size();
    input = {};
    return false;
  }
  std::copy_n(input.begin(), wanted, rest_of_held);
  request = gatherer.held;
  gatherer.held_count = 0;
  input = input.subspan(wanted);
  return true;
}

std::span<const std::uint8_t> held_bytes(const request_gatherer& gatherer) {
  return std::span(gatherer.held).first(gatherer.held_count);
}

}  // namespace rtusim::link
