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
  put_crc(std::span(frame));
  return frame;
}

}  // namespace rtusim::modbus
