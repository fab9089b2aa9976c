#include "modbus/mbap.h"

#include <algorithm>

#include "modbus/crc16.h"

namespace rtusim::modbus {

namespace {

std::uint16_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put_big_endian(std::vector<std::uint8_t>& into, std::size_t value) {
  into.push_back(static_cast<std::uint8_t>(value >> 8));
  into.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

mbap_frame mbap(std::span<const std::uint8_t> bytes) {
  mbap_frame frame;
  if (bytes.size() < mbap_header_length) return frame;
  frame.header = {big_endian(bytes, 0), big_endian(bytes, 2), big_endian(bytes, 4), bytes[6]};
  const std::size_t length = frame.header.length;
  if (length < min_mbap_length_field || length > max_mbap_length_field) {
    frame.state = mbap_state::bad_length;
    frame.length = mbap_header_length;
    return frame;
  }
  frame.length = mbap_header_length - 1 + length;
  if (frame.header.protocol != 0) {
    frame.state = mbap_state::wrong_protocol;
  } else if (bytes.size() >= frame.length) {
    frame.state = mbap_state::good;
  }
  return frame;
}

void append_mbap_of_rtu(std::vector<std::uint8_t>& into, std::uint16_t transaction,
                        std::span<const std::uint8_t> rtu) {
  if (rtu.size() < 4) return;
  const auto unit_and_pdu = rtu.first(rtu.size() - 2);
  put_big_endian(into, transaction);
  put_big_endian(into, 0);
  put_big_endian(into, unit_and_pdu.size());
  into.insert(into.end(), unit_and_pdu.begin(), unit_and_pdu.end());
}

std::size_t rtu_of_mbap(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out) {
  const auto unit_and_pdu = frame.subspan(mbap_header_length - 1);
  std::copy(unit_and_pdu.begin(), unit_and_pdu.end(), out.begin());
  const std::size_t length = unit_and_pdu.size() + 2;
  put_crc(out.first(length));
  return length;
}

}  // namespace rtusim::modbus
