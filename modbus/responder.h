#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "modbus/functions.h"
#include "modbus/random.h"

namespace rtusim::modbus {

// One Modbus RTU read request as it comes off the link: unit, function, starting address and
// quantity (big-endian), and the request's CRC.
using request_frame = std::array<std::uint8_t, 8>;

// A response frame; empty when the request gets no answer.
using response_frame = std::vector<std::uint8_t>;

inline constexpr std::size_t response_overhead = 5;  // unit, function, byte count, two CRC bytes

// The data byte count N that the request asks for: coils and discrete inputs pack eight to a byte,
// registers take two bytes each. 0 for a function that reads nothing and for a quantity of 0.
constexpr std::size_t response_byte_count(const request_frame& request) {
  const function_info* info = function_of(request[1]);
  if (info == nullptr || info->access != function_access::read) return 0;
  const std::size_t quantity = std::size_t{request[4]} << 8 | request[5];
  return info->bits ? (quantity + 7) / 8 : 2 * quantity;
}

// Writes the values a device answers with: the data bytes of the response to the request, drawing
// from the device's generator where its values are random.
using value_fill =
    std::function<void(const request_frame& request, std::span<std::uint8_t> data, random_state&)>;

// Data in pairs of a zero byte and a value of 1 to 255 made from one draw (its low byte, with 0 as
// 0xFF). With an odd count the last pair is cut short after its zero byte, and its draw is made
// all the same, so a draw sequence maps to the same values whatever the count.
template <typename Draw>
void write_random_pairs(std::span<std::uint8_t> data, Draw&& draw) {
  for (std::size_t k = 0; k < data.size(); k += 2) {
    const auto value = static_cast<std::uint8_t>(static_cast<unsigned>(draw()) & 0xFFU);
    data[k] = 0x00;
    if (k + 1 < data.size()) data[k + 1] = value == 0 ? 0xFF : value;
  }
}

// The device's own values: random pairs from its generator, whatever the request.
void fill_random_pairs(const request_frame& request, std::span<std::uint8_t> data,
                       random_state& random);

// Answers a read request: the unit and function echoed, the byte count (its low 8 bits), the data
// that fill writes, and the CRC. An empty frame for a request that gets no answer; fill is then
// not called.
response_frame build_response(const request_frame& request, const value_fill& fill,
                              random_state& random);

// The same answer appended to into, so a caller that gathers many frames in one buffer builds each
// in place; nothing is appended for a request that gets no answer.
void append_response(const request_frame& request, const value_fill& fill, random_state& random,
                     std::vector<std::uint8_t>& into);

}  // namespace rtusim::modbus
