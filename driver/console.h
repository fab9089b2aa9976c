#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtusim {

// Writes the text to standard output and flushes it, so that a reader on a pipe sees every message
// as soon as it is printed.
void print(std::string_view text);

// Appends the bytes as lowercase hexadecimal, two digits a byte, without separators.
void append_hex(std::string& out, const std::uint8_t* data, std::size_t length);

}  // namespace rtusim
