/*
 * Escapes text byte by byte, so that one input byte becomes one, two or four output characters.
 */
#include "tools/rtupoll/printable.h"

namespace rtusim::rtupoll {

void append_printable(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const char c : text) {
    // Where char is signed, 0xE9 would be negative and so would its index into digits; unsigned,
    // it becomes \xe9.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
}

}  // namespace rtusim::rtupoll
