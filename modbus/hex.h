#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtusim::modbus {

// Appends the bytes as lowercase hexadecimal, two digits a byte, without separators: the form in
// which frames are traced.
void append_hex(std::string& out, const std::uint8_t* data, std::size_t length);

}  // namespace rtusim::modbus
