#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/responder.h"

namespace rtusim::link {

// The request stream as received: TCP may split a request across receives or deliver several in
// one, so a device holds the start of a request until the rest comes, and requests leave whole
// and in order. It holds at most one request's bytes, whatever the size of a receive.
struct request_gatherer {
  modbus::request_frame held{};
  std::size_t held_count = 0;
};

// Takes the next whole request, made of the bytes held and then the front of input, which loses
// what was taken. False when input runs out first: its bytes are then held, and input is empty.
bool take_request(request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                  modbus::request_frame& request);

// The start of a request that is not complete yet.
std::span<const std::uint8_t> held_bytes(const request_gatherer& gatherer);

}  // namespace rtusim::link
