#include "modbus/responder.h"

#include "modbus/crc16.h"

namespace rtusim::modbus {

void fill_random_pairs(const request_frame&, std::span<std::uint8_t> data, random_state& random) {
  write_random_pairs(data, [&random] { return next_draw(random); });
}

response_frame build_response(const request_frame& request, const value_fill& fill,
                              random_state& random) {
  const std::size_t count = response_byte_count(request);
  if (count == 0) return {};

  response_frame frame(count + response_overhead);
  frame[0] = request[0];
  frame[1] = request[1];
  frame[2] = static_cast<std::uint8_t>(count & 0xFFU);
  fill(request, std::span(frame).subspan(3, count), random);
  const std::uint16_t crc = crc16_modbus(frame.data(), count + 3);
  frame[count + 3] = static_cast<std::uint8_t>(crc >> 8);
  frame[count + 4] = static_cast<std::uint8_t>(crc & 0xFFU);
  return frame;
}

}  // namespace rtusim::modbus
