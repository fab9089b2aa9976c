/*
 * Builds read requests and judges the bytes that come back for them. The request alone sets how
 * many bytes to wait for: read_answer gets that number from answer_length, except for an
 * exception, which is settled at five bytes. Once it reports good, answer_values or answer_value
 * decodes the same frame against the same request. Nothing is kept between calls, so the caller
 * holds both the request and the bytes.
 */
#include "modbus/master.h"

#include <algorithm>

#include "modbus/crc16.h"
#include "modbus/fields.h"
#include "modbus/frames.h"

namespace rtusim::modbus {

request_frame make_read_request(std::uint8_t unit, std::uint8_t function, std::uint16_t address,
                                std::uint16_t quantity) {
  request_frame request{unit,
                        function,
                        static_cast<std::uint8_t>(address >> 8),
                        static_cast<std::uint8_t>(address & 0xFF),
                        static_cast<std::uint8_t>(quantity >> 8),
                        static_cast<std::uint8_t>(quantity & 0xFF),
                        0,
                        0};
  put_crc(std::span(request));
  return request;
}

bool is_write(std::uint8_t function) {
  const function_info* info = function_of(function);
  return info != nullptr && info->access == function_access::write;
}

std::size_t answer_length(const request_frame& request) {
  return is_write(request[1]) ? request.size() : response_byte_count(request) + response_overhead;
}

answer read_answer(const request_frame& request, std::span<const std::uint8_t> bytes) {
  // Tested before the normal length, since an exception is usually shorter than the answer awaited
  // and would otherwise stay incomplete. For function 0x03 the second byte is then 0x83.
  if (bytes.size() >= 2 && bytes[0] == request[0] && bytes[1] == (request[1] | exception_flag)) {
    if (bytes.size() < exception_length) return {answer_status::incomplete, 0};
    const auto frame = bytes.first(exception_length);
    return {crc_checks(frame) ? answer_status::exception : answer_status::bad_crc,
            exception_length};
  }

  const std::size_t count = response_byte_count(request);
  // A read of 10 registers gives count 20 and length 25.
  const std::size_t length = answer_length(request);
  if (bytes.size() < length) return {answer_status::incomplete, 0};
  const auto frame = bytes.first(length);
  if (frame[0] != request[0]) return {answer_status::wrong_unit, length};
  if (frame[1] != request[1]) return {answer_status::wrong_function, length};
  if (is_write(request[1])) {
    // The comparison covers the CRC bytes too, so a damaged frame also differs from the echo.
    // Testing the CRC first reports such a frame as bad_crc, not bad_byte_count.
    const bool echoed = std::equal(frame.begin(), frame.end(), request.begin());
    if (!crc_checks(frame)) return {answer_status::bad_crc, length};
    return {echoed ? answer_status::good : answer_status::bad_byte_count, length};
  }
  // The byte count field holds only the low 8 bits: 200 registers make 400 bytes (0x190), sent as
  // 0x90.
  if (frame[2] != (count & 0xFF)) return {answer_status::bad_byte_count, length};
  if (!crc_checks(frame)) return {answer_status::bad_crc, length};
  return {answer_status::good, length};
}

std::vector<std::uint16_t> answer_values(const request_frame& request,
                                         std::span<const std::uint8_t> frame) {
  const std::size_t quantity = word_at(request, 4);
  const std::size_t count = response_byte_count(request);
  // A count of 0 means a write, an unknown function or a quantity of 0.
  if (count == 0 || frame.size() < count + response_overhead) return {};
  std::vector<std::uint16_t> values(quantity);
  for (std::size_t k = 0; k < quantity; ++k) values[k] = answer_value(request, frame, k);
  return values;
}

std::uint16_t answer_value(const request_frame& request, std::span<const std::uint8_t> frame,
                           std::size_t index) {
  // Skips unit, function and byte count. Register 2 then starts at data byte 4, while bits are
  // indexed one by one.
  const auto data = frame.subspan(3);
  const function_info* info = function_of(request[1]);
  return info != nullptr && !info->bits ? word_at(data, 2 * index) : packed_bit(data, index);
}

}  // namespace rtusim::modbus
