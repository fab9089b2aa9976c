#include "tools/common/input_file.h"

#include "platform/platform.h"

namespace rtusim::tools {

namespace {

std::string size_text(std::size_t bytes) {
  if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string type_text(platform::file_type type) {
  switch (type) {
    case platform::file_type::regular:
      return "a regular file";
    case platform::file_type::directory:
      return "a directory";
    case platform::file_type::fifo:
      return "a FIFO";
    case platform::file_type::character_device:
      return "a character device";
    case platform::file_type::block_device:
      return "a block device";
    case platform::file_type::socket:
      return "a socket";
    case platform::file_type::other:
      break;
  }
  return "something else";
}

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
      read.error = "not a regular file but " + type_text(result.type);
      break;
    case platform::file_status::too_large:
      read.error = "larger than " + size_text(max_bytes) + ", the most it may hold";
      break;
    case platform::file_status::not_read:
      read.error = "cannot read: " + platform::error_text(result.error);
      break;
  }
  read.text.clear();
  return read;
}

}  // namespace rtusim::tools
