#include "modbus/responder.h"

#include "modbus/random.h"

namespace rtusim::modbus {

response_frame build_response(const request_frame& request) {
  return build_response_from_blocks(request, draw_random_block);
}

}  // namespace rtusim::modbus
