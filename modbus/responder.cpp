/*
 * Assembles read responses from a request and a fill that supplies the data bytes. build_response
 * is append_response on an empty frame, and fill_random_pairs is a fill that ignores the request.
 */
#include "modbus/responder.h"

#include "modbus/crc16.h"

namespace rtusim::modbus {

void fill_random_pairs(const request_frame&, std::span<std::uint8_t> data, random_state& random) {
  write_random_pairs(data, [&random] { return next_draw(random); });
}

response_frame build_response(const request_frame& request, const value_fill& fill,
                              random_state& random) {
  response_frame frame;
  append_response(request, fill, random, frame);
  return frame;
}

void append_response(const request_frame& request, const value_fill& fill, random_state& random,
                     std::vector<std::uint8_t>& into) {
  const std::size_t count = response_byte_count(request);
  if (count == 0) return;

  const std::size_t start = into.size();
  // Resizing can move the buffer, so the span over the new frame is taken only afterwards.
  into.resize(start + count + response_overhead);
  const std::span frame = std::span(into).subspan(start);
  frame[0] = request[0];
  frame[1] = request[1];
  frame[2] = static_cast<std::uint8_t>(count & 0xFFU);
  fill(request, frame.subspan(3, count), random);
  // Comes last because the CRC depends on the data just filled in.
  put_crc(frame);
}

}  // namespace rtusim::modbus
