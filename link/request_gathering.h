#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/frames.h"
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

// The same for a device that serves writes too: a request is as long as its function makes it
// (modbus::request_length), up to the longest multiple write.
struct sized_request_gatherer {
  std::array<std::uint8_t, modbus::max_request_length> held{};
  std::size_t held_count = 0;
};

// Takes the next whole request as take_request does; request then shows the gatherer's bytes,
// until the next call.
bool take_request(sized_request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                  std::span<const std::uint8_t>& request);

std::span<const std::uint8_t> held_bytes(const sized_request_gatherer& gatherer);

}  // namespace rtusim::link
