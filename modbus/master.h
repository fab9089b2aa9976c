#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/responder.h"

namespace rtusim::modbus {

// The server's side of the link: building read requests and checking the answers as a strict
// Modbus master does.

// An 8-byte read request with its CRC.
request_frame make_read_request(std::uint8_t unit, std::uint8_t function, std::uint16_t address,
                                std::uint16_t quantity);

inline constexpr std::uint8_t exception_flag = 0x80;
inline constexpr std::size_t exception_length = 5;  // unit, function | 0x80, code, two CRC bytes

enum class answer_status {
  incomplete,  // not enough bytes yet to tell
  good,
  exception,  // a well-formed Modbus exception response
  wrong_unit,
  wrong_function,
  bad_byte_count,
  bad_crc,
};

struct answer {
  answer_status status;
  std::size_t length;  // bytes the answer takes from the front of the stream; 0 while incomplete
};

// True for the functions that write: 5, 6, 15 and 16.
bool is_write(std::uint8_t function);

// The length of a good answer to the request: the echo of a write is 8 bytes, a read's answer as
// long as its byte count.
std::size_t answer_length(const request_frame& request);

// Reads the answer to request at the front of bytes. For a write, request holds the echo expected
// (the request's first six bytes and their CRC), and an answer that echoes other values counts as
// a bad byte count. The answer is as long as the request implies
// (not as its byte count says, which wraps above 255), so a wrong answer is only judged once that
// many bytes are in.
answer read_answer(const request_frame& request, std::span<const std::uint8_t> bytes);

// The values of a good answer: registers as numbers, coils and inputs as 0 or 1, quantity of them;
// none for a request that asks for no data or a frame too short for it.
std::vector<std::uint16_t> answer_values(const request_frame& request,
                                         std::span<const std::uint8_t> frame);

// Value index of a good answer, as answer_values gives it, for a reader that keeps no list; the
// frame must hold that value (index below the request's quantity).
std::uint16_t answer_value(const request_frame& request, std::span<const std::uint8_t> frame,
                           std::size_t index);

}  // namespace rtusim::modbus
