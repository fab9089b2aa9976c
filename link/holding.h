#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rtusim::link {

// Moves bytes from the front of input behind the held ones until length are held. False when
// input runs out first; it is then empty. What is held already may reach past length (an MBAP
// header held with part of the frame after it): that is held enough.
template <std::size_t room>
bool hold_up_to(std::array<std::uint8_t, room>& held, std::size_t& held_count, std::size_t length,
                std::span<const std::uint8_t>& input) {
  if (held_count >= length) return true;
  const std::size_t moved = std::min(length - held_count, input.size());
  std::copy_n(input.begin(), moved, held.begin() + static_cast<std::ptrdiff_t>(held_count));
  held_count += moved;
  input = input.subspan(moved);
  return held_count == length;
}

}  // namespace rtusim::link
