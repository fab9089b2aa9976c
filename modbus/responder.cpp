#include "modbus/responder.h"

namespace rtusim::modbus {

response_frame build_response(const request_frame& request) {
  return build_response(request, [] { return std::rand(); });
}

}  // namespace rtusim::modbus
