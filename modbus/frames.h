#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/functions.h"

namespace rtusim::modbus {

// The frames of a device that serves a register map and of a master that writes to one:
// exceptions, write requests and the answers to writes. All of them are RTU frames with their CRC.

namespace exception_code {
inline constexpr std::uint8_t illegal_function = 1;
inline constexpr std::uint8_t illegal_data_address = 2;
inline constexpr std::uint8_t illegal_data_value = 3;
}  // namespace exception_code

// True when the frame's last two bytes are the CRC of the others.
bool crc_checks(std::span<const std::uint8_t> frame);

// The 5-byte exception answer: unit, function with its high bit set, the code, the CRC.
std::vector<std::uint8_t> exception_response(std::uint8_t unit, std::uint8_t function,
                                             std::uint8_t code);

// The answer to a write (function 5, 6, 15 or 16): the request's first six bytes, unit, function,
// address and value or quantity, with their CRC.
std::vector<std::uint8_t> write_response(std::span<const std::uint8_t> request);

// A write request with its CRC: function 5 or 6 carry the one value (a coil as 0xFF00 or 0),
// function 15 and 16 every value, coils packed eight to a byte, first coil in the lowest bit.
std::vector<std::uint8_t> make_write_request(std::uint8_t unit, std::uint8_t function,
                                             std::uint16_t address,
                                             std::span<const std::uint16_t> values);

}  // namespace rtusim::modbus
