/*
 * Turns the platform's read result into either the file's text or a reason worded for the user.
 * The size limit goes down to the platform call, and the same number is named in the message when
 * a file exceeds it.
 */
#include "tools/common/input_file.h"

#include <iterator>

#include "platform/platform.h"

namespace rtusim::tools {

namespace {

// Uses the largest unit that divides evenly, so no rounding hides the real limit: 4096 gives "4
// KiB", 1536 gives "1536 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// What each file type is called, in the order of platform::file_type.
constexpr const char* type_names[] = {"a regular file",     "a directory",    "a FIFO",
                                      "a character device", "a block device", "a socket",
                                      "something else"};
// Keeps the lookup by file type within the array when a type is added before other; the order of
// the names is not checked.
static_assert(std::size(type_names) == static_cast<std::size_t>(platform::file_type::other) + 1);

}  // namespace

input_text read_input_file(const std::string& path, std::size_t max_bytes) {
  input_text read;
  const platform::file_result result =
      platform::read_regular_file(path.c_str(), max_bytes, read.text);
  switch (result.status) {
    case platform::file_status::done:
      return read;
    case platform::file_status::not_opened:
      read.error = "cannot open: " + platform::error_text(result.error);
      break;
    case platform::file_status::not_regular:
      read.error = std::string("not a regular file but ") +
                   type_names[static_cast<std::size_t>(result.type)];
      break;
    case platform::file_status::too_large:
      read.error = "larger than " + size_text(max_bytes) + ", the most it may hold";
      break;
    case platform::file_status::not_read:
      read.error = "cannot read: " + platform::error_text(result.error);
      break;
  }
  // The read may have left part of the file here before it failed, so a caller never gets text
  // together with an error.
  read.text = {};
  return read;
}

}  // namespace rtusim::tools
