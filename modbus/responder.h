#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "modbus/crc16.h"

namespace rtusim::modbus {

// One Modbus RTU read request as it comes off the link: unit, function, starting address and
// quantity (big-endian), and the request's CRC.
using request_frame = std::array<std::uint8_t, 8>;

// Leaves new elements uninitialised: every byte of a frame is written exactly once as it is built,
// and clearing 128 KiB first would cost as much as the CRC over it.
template <typename T>
struct uninitialised_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = uninitialised_allocator<U>;
  };
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// A response frame; empty when the request gets no answer.
using response_frame = std::vector<std::uint8_t, uninitialised_allocator<std::uint8_t>>;

inline constexpr std::size_t response_overhead = 5;  // unit, function, byte count, two CRC bytes

// The data byte count N that the request asks for: coils and discrete inputs pack eight to a byte,
// registers take two bytes each. 0 for any other function and for a quantity of 0.
constexpr std::size_t response_byte_count(const request_frame& request) {
  const std::size_t quantity = std::size_t{request[4]} << 8 | request[5];
  switch (request[1]) {
    case 1:
    case 2:
      return (quantity + 7) / 8;
    case 3:
    case 4:
      return 2 * quantity;
    default:
      return 0;
  }
}

// Writes count data pairs: a zero byte, then the low byte of one drawn value with 0 as 0xFF.
void write_data_pairs(std::uint8_t* pairs, const int* drawn, std::size_t count);

// Answers a read request with a frame of random register or coil values: the data alternate a zero
// byte and a value of 1 to 255 made from one draw. With an odd byte count the last value is drawn
// but not used, so a fixed draw sequence maps to the same frames whatever N is. The draws come a
// block at a time from draw_block(values, count), which fills count values in draw order.
template <typename DrawBlock>
response_frame build_response_from_blocks(const request_frame& request, DrawBlock&& draw_block) {
  const std::size_t count = response_byte_count(request);
  if (count == 0) return {};

  response_frame frame(count + response_overhead);
  frame[0] = request[0];
  frame[1] = request[1];
  frame[2] = static_cast<std::uint8_t>(count & 0xFFU);
  std::uint8_t* data = frame.data() + 3;
  const std::size_t pairs = (count + 1) / 2;
  std::uint16_t crc = crc16_modbus(frame.data(), 3);
  std::array<int, 1024> drawn;
  for (std::size_t first = 0; first < pairs; first += drawn.size()) {
    const std::size_t n = std::min(drawn.size(), pairs - first);
    draw_block(drawn.data(), n);
    // With an odd count the last pair's value lands on the first CRC byte, which is set below.
    std::uint8_t* pair = data + 2 * first;
    write_data_pairs(pair, drawn.data(), n);
    // The CRC goes along block by block, while the block's bytes are still in the cache.
    crc = crc16_modbus_continue(crc, pair, std::min(2 * n, count - 2 * first));
  }
  frame[count + 3] = static_cast<std::uint8_t>(crc >> 8);
  frame[count + 4] = static_cast<std::uint8_t>(crc & 0xFFU);
  return frame;
}

// The same with one draw() per data pair.
template <typename Draw>
response_frame build_response(const request_frame& request, Draw&& draw) {
  return build_response_from_blocks(request, [&draw](int* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) values[k] = draw();
  });
}

// The same, drawing from the process-wide generator (see random.h).
response_frame build_response(const request_frame& request);

}  // namespace rtusim::modbus
