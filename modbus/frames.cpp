/*
 * Checks and builds RTU frames; each builder lays out its fields first and calls put_crc last,
 * because the CRC covers all the bytes before it.
 */
#include "modbus/frames.h"

#include "modbus/crc16.h"
#include "modbus/fields.h"

namespace rtusim::modbus {

bool crc_checks(std::span<const std::uint8_t> frame) {
  return frame.size() >= 2 && crc16_modbus(frame.data(), frame.size()) == 0;
}

std::vector<std::uint8_t> exception_response(std::uint8_t unit, std::uint8_t function,
                                             std::uint8_t code) {
  std::vector<std::uint8_t> frame{unit, static_cast<std::uint8_t>(function | 0x80U), code};
  put_crc(frame);
  return frame;
}

std::vector<std::uint8_t> write_response(std::span<const std::uint8_t> request) {
  // The request must hold at least six bytes.
  std::vector<std::uint8_t> frame(request.begin(), request.begin() + 6);
  put_crc(frame);
  return frame;
}

std::vector<std::uint8_t> make_write_request(std::uint8_t unit, std::uint8_t function,
                                             std::uint16_t address,
                                             std::span<const std::uint16_t> values) {
  std::vector<std::uint8_t> frame{unit, function};
  append_word(frame, address);
  const auto count = static_cast<std::uint16_t>(values.size());
  switch (function) {
    case function::write_single_coil:
      // An empty list gives 0 here and for a single register, so that values[0] is never read from
      // it.
      append_word(frame, !values.empty() && values[0] != 0 ? 0xFF00 : 0x0000);
      break;
    case function::write_single_register:
      append_word(frame, values.empty() ? 0 : values[0]);
      break;
    case function::write_multiple_coils:
      append_word(frame, count);
      // Rounds up: 10 coils take 2 bytes.
      frame.push_back(static_cast<std::uint8_t>((values.size() + 7) / 8));
      append_packed_bits(frame, values);
      break;
    // Any function code not listed above takes this register form too.
    default:
      append_word(frame, count);
      // The count is one byte, so 127 registers (254 bytes) are the most it can tell; 128 would
      // give 0.
      frame.push_back(static_cast<std::uint8_t>(2 * values.size()));
      for (const std::uint16_t value : values) append_word(frame, value);
      break;
  }
  put_crc(frame);
  return frame;
}

}  // namespace rtusim::modbus
