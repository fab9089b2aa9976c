#pragma once

// The bounded read that posix.cpp and windows.cpp share; only the call that reads differs.

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/failing.h"
#include "platform/platform.h"

namespace rtusim::platform {

// Appends to text what read_some(buffer, size) gives (a count, 0 at the end, -1 with errno set)
// until the end, a failure, or more than max_bytes in all: the file may have grown since its
// size was checked, so one byte past max_bytes is asked for to tell.
template <typename read_function>
file_result read_to_end(read_function read_some, std::size_t max_bytes, std::string& text) {
  if (const int error = take_failure(failing_call::read_file)) {
    return {file_status::not_read, file_type::regular, error};
  }
  char buffer[65536];
  for (;;) {
    const std::size_t left = max_bytes - text.size();
    const long n = read_some(buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
    if (n < 0) return {file_status::not_read, file_type::regular, errno};
    if (n == 0) return {file_status::done, file_type::regular, 0};
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return {file_status::too_large, file_type::regular, 0};
  }
}

}  // namespace rtusim::platform
