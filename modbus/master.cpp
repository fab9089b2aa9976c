#include "modbus/master.h"

#include <algorithm>

#include "modbus/crc16.h"
#include "modbus/frames.h"

namespace rtusim::modbus {

namespace {

std::size_t quantity_of(const request_frame& request) {
  return std::size_t{request[4]} << 8 | request[5];
}

}  // namespace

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
  const std::uint16_t crc = crc16_modbus(request.data(), 6);
  request[6] = static_cast<std::uint8_t>(crc >> 8);
  request[7] = static_cast<std::uint8_t>(crc & 0xFF);
  return request;
}

bool is_write(std::uint8_t function) {
  return function == 5 || function == 6 || function == 15 || function == 16;
}

std::size_t answer_length(const request_frame& request) {
  return is_write(request[1]) ? request.size() : response_byte_count(request) + response_overhead;
}

answer read_answer(const request_frame& request, std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == request[0] && bytes[1] == (request[1] | exception_flag)) {
    if (bytes.size() < exception_length) return {answer_status::incomplete, 0};
    const auto frame = bytes.first(exception_length);
    return {crc_checks(frame) ? answer_status::exception : answer_status::bad_crc,
            exception_length};
  }

  const std::size_t count = response_byte_count(request);
  const std::size_t length = answer_length(request);
  if (bytes.size() < length) return {answer_status::incomplete, 0};
  const auto frame = bytes.first(length);
  if (frame[0] != request[0]) return {answer_status::wrong_unit, length};
  if (frame[1] != request[1]) return {answer_status::wrong_function, length};
  if (is_write(request[1])) {
    const bool echoed = std::equal(frame.begin(), frame.end(), request.begin());
    if (!crc_checks(frame)) return {answer_status::bad_crc, length};
    return {echoed ? answer_status::good : answer_status::bad_byte_count, length};
  }
  if (frame[2] != (count & 0xFF)) return {answer_status::bad_byte_count, length};
  if (!crc_checks(frame)) return {answer_status::bad_crc, length};
  return {answer_status::good, length};
}

std::vector<std::uint16_t> answer_values(const request_frame& request,
                                         std::span<const std::uint8_t> frame) {
  const std::size_t quantity = quantity_of(request);
  const std::size_t count = response_byte_count(request);
  if (count == 0 || frame.size() < count + response_overhead) return {};
  std::vector<std::uint16_t> values(quantity);
  for (std::size_t k = 0; k < quantity; ++k) values[k] = answer_value(request, frame, k);
  return values;
}

std::uint16_t answer_value(const request_frame& request, std::span<const std::uint8_t> frame,
                           std::size_t index) {
  const std::uint8_t* data = frame.data() + 3;
  const bool registers = request[1] == 3 || request[1] == 4;
  return registers ? static_cast<std::uint16_t>(data[2 * index] << 8 | data[2 * index + 1])
                   : static_cast<std::uint16_t>(data[index / 8] >> (index % 8) & 1U);
}

}  // namespace rtusim::modbus
