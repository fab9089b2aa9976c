#pragma once

#include <string>
#include <string_view>

namespace rtusim::rtupoll {

// Appends text as it may reach a terminal or a log: a byte outside printable ASCII goes as an
// escape (\n, \r, \t, else \x1b with two hexadecimal digits) and a backslash as \\, so that a peer
// can neither move the cursor nor start a line of its own, and the text can be read back exactly.
void append_printable(std::string& out, std::string_view text);

inline std::string printable(std::string_view text) {
  std::string out;
  append_printable(out, text);
  return out;
}

}  // namespace rtusim::rtupoll
