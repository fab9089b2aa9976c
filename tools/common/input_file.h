#pragma once

// The one way the companions read a file they are given: a profile, a replay CSV, a code file or
// a summary to merge. It waits for nothing and reads no more than a limit, so a FIFO, /dev/zero
// or a directory is refused at once with a reason, never waited on or read without end.

#include <cstddef>
#include <string>

namespace rtusim::tools {

inline constexpr std::size_t kib = 1024;
inline constexpr std::size_t mib = 1024 * kib;

// The most a file may hold: one code (rtupoll's code file) and everything else, which may be
// long (a profile, a replay CSV, a summary, rtufleet's code file with a line per device).
inline constexpr std::size_t code_file_limit = 4 * kib;
inline constexpr std::size_t data_file_limit = 64 * mib;

struct input_text {
  std::string text;   // the whole file, when error is empty
  std::string error;  // else why it was not read, to follow "FILE: "
};

// The bytes of the regular file at path, when it holds at most max_bytes.
input_text read_input_file(const std::string& path, std::size_t max_bytes);

}  // namespace rtusim::tools
