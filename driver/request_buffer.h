#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/responder.h"

namespace rtusim {

// The request stream as received: TCP may split a request across receives or deliver several in
// one, so the bytes are held here until a whole request is in, and requests leave in order.
struct request_buffer {
  std::array<std::uint8_t, 4096> bytes{};
  std::size_t begin = 0;  // first byte not yet taken
  std::size_t end = 0;    // one past the last byte received
};

// Room for the next receive, never empty; the bytes still held move to the front first.
std::span<std::uint8_t> receive_space(request_buffer& buffer);

// Counts the first count bytes of the receive space as received.
void commit_received(request_buffer& buffer, std::size_t count);

// Takes the oldest whole request; false while none is complete.
bool take_request(request_buffer& buffer, modbus::request_frame& request);

// The bytes of a request that is not complete yet.
std::span<const std::uint8_t> held_bytes(const request_buffer& buffer);

}  // namespace rtusim
