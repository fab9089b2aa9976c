// Any 8 bytes: either no frame, or a frame of N + 5 bytes that echoes the unit and function, whose
// CRC over the whole frame checks to 0 and whose data alternate 0x00 and a value of 1 to 255.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "modbus/crc16.h"
#include "modbus/responder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  rtusim::modbus::request_frame request;
  std::memcpy(request.data(), data, request.size());
  // Draws from the rest of the input, so that zero and large draws come up too.
  std::size_t next = 8;
  int draws = 0;
  const auto draw = [&] {
    ++draws;
    unsigned value = 0;
    if (next < size) value = data[next++] * 0x00810101U;
    return static_cast<int>(value);
  };
  const auto fill = [&](const rtusim::modbus::request_frame&, std::span<std::uint8_t> values,
                        rtusim::modbus::random_state&) {
    rtusim::modbus::write_random_pairs(values, draw);
  };
  rtusim::modbus::random_state unused;
  const rtusim::modbus::response_frame frame =
      rtusim::modbus::build_response(request, fill, unused);
  const std::size_t count = rtusim::modbus::response_byte_count(request);
  if (count == 0) {
    if (!frame.empty() || draws != 0) std::abort();
    return 0;
  }
  if (frame.size() != count + 5 || draws != static_cast<int>((count + 1) / 2)) std::abort();
  if (frame[0] != request[0] || frame[1] != request[1] || frame[2] != (count & 0xFF)) std::abort();
  if (rtusim::modbus::crc16_modbus(frame.data(), frame.size()) != 0) std::abort();
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t value = frame[3 + k];
    if (k % 2 == 0 ? value != 0 : value == 0) std::abort();
  }
  return 0;
}
