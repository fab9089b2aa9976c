#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtusim::modbus {

// Writes the bytes as lowercase hexadecimal, two digits a byte, without separators (the form in
// which frames are traced) to out, which takes 2 * length characters.
void write_hex(char* out, const std::uint8_t* data, std::size_t length);

// The same, appended to a text.
inline void append_hex(std::string& out, const std::uint8_t* data, std::size_t length) {
  const std::size_t start = out.size();
  out.resize(start + 2 * length);
  write_hex(out.data() + start, data, length);
}

}  // namespace rtusim::modbus
