#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rtufleet/learn/reassembly.h"

namespace rtusim::learn {

// How Modbus rides on a stream: RTU frames with their CRC, raw over TCP (this project's link, with
// its login text, registrations and heartbeats), or Modbus TCP's MBAP header.
enum class framing { rtu, tcp };

// One request and what the device made of it. A PDU is the function code and its data: the unit,
// the CRC and the MBAP header are taken off.
struct transaction {
  double request_time = 0;  // when the request's last byte reached the device
  double answer_time = 0;   // when the answer's first byte left it; as request_time unanswered
  std::uint8_t unit = 0;
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> answer;  // empty: none came
  std::size_t answer_length = 0;     // the whole answer frame on the wire
};

// A text the device sent that is no answer: its login, a registration, a heartbeat.
struct device_text {
  double time = 0;
  std::string text;
};

// What one stream holds of Modbus.
struct modbus_stream {
  framing how = framing::rtu;
  bool device_dialed = false;  // the device opened the connection, as a gateway in client mode does
  std::vector<transaction> transactions;  // in the order of the requests
  std::vector<device_text> texts;
  std::size_t unanswered = 0;        // requests with no answer before the next one
  std::size_t unreadable_bytes = 0;  // bytes that made no request, answer or text
};

// Finds the Modbus on a stream, from its bytes (RTU frames whose CRC checks, or MBAP headers that
// add up), or as forced. None, with the reason, when the stream carries none.
std::optional<modbus_stream> find_modbus(const tcp_stream& stream, std::optional<framing> forced,
                                         std::string& why_not);

// How many of the stream's requests were paired with an answer.
std::size_t answered_requests(const modbus_stream& m);

// The length of the RTU answer to request (a PDU) at the front of bytes (unit first), once it is
// whole and its CRC checks; 0 when the bytes start no such answer.
std::size_t rtu_answer_length(std::uint8_t unit, const std::vector<std::uint8_t>& request,
                              std::span<const std::uint8_t> bytes);

}  // namespace rtusim::learn
