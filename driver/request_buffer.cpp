/*
 * Turns a byte stream into fixed-size requests: receives append at end, requests leave from begin,
 * and leftovers wait for more bytes.
 */
#include "driver/request_buffer.h"

#include <algorithm>
#include <cstring>

namespace rtusim {

std::span<std::uint8_t> receive_space(request_buffer& buffer) {
  if (buffer.begin > 0) {
    // Source and destination may overlap, which memmove allows and memcpy does not.
    std::memmove(buffer.bytes.data(), buffer.bytes.data() + buffer.begin,
                 buffer.end - buffer.begin);
    buffer.end -= buffer.begin;
    buffer.begin = 0;
  }
  return std::span(buffer.bytes).subspan(buffer.end);
}

void commit_received(request_buffer& buffer, std::size_t count) {
  // A count larger than the free space is cut to it.
  buffer.end = std::min(buffer.end + count, buffer.bytes.size());
}

bool take_request(request_buffer& buffer, modbus::request_frame& request) {
  // With 8-byte requests, 13 held bytes yield one and leave 5.
  if (buffer.end - buffer.begin < request.size()) return false;
  std::memcpy(request.data(), buffer.bytes.data() + buffer.begin, request.size());
  buffer.begin += request.size();
  return true;
}

std::span<const std::uint8_t> held_bytes(const request_buffer& buffer) {
  return std::span(buffer.bytes).subspan(buffer.begin, buffer.end - buffer.begin);
}

}  // namespace rtusim
