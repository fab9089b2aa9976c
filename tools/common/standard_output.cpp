/*
 * Writes bytes to standard output and flushes at once, so that a failed write shows here.
 */
#include "tools/common/standard_output.h"

#include <cerrno>
#include <cstdio>

namespace rtusim::tools {

int write_to_stdout(const char* data, std::size_t size) {
  if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0) {
    // A returned 0 would read as success, so EIO stands in for it.
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace rtusim::tools
