#include "modbus/responder.h"

#include <algorithm>

#include "modbus/random.h"

namespace rtusim::modbus {

response_frame build_response(const request_frame& request) {
  // Values are drawn a block at a time, and no more than the frame takes, so that the process-wide
  // sequence moves on exactly as one draw per data pair would move it.
  std::size_t left = (response_byte_count(request) + 1) / 2;
  std::array<int, 256> block;
  std::size_t next = 0;
  std::size_t filled = 0;
  return build_response(request, [&] {
    if (next == filled) {
      filled = std::min(left, block.size());
      draw_random_block(block.data(), filled);
      left -= filled;
      next = 0;
    }
    return block[next++];
  });
}

}  // namespace rtusim::modbus
