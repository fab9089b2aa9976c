#pragma once

#include <cstddef>

namespace rtusim::tools {

// Writes the bytes whole to standard output and flushes it; 0, or the error number of a write
// that failed.
int write_to_stdout(const char* data, std::size_t size);

}  // namespace rtusim::tools
