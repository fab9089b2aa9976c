#pragma once

#include <string_view>

namespace rtusim {

// Writes the text to standard output and flushes it, so that a reader on a pipe sees every message
// as soon as it is printed.
void print(std::string_view text);

}  // namespace rtusim
