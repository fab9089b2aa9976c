#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/functions.h"

namespace rtusim::link {

// The request stream as received: TCP may split a request across receives or deliver several in
// one, so a device holds the start of a request until the rest comes, and requests leave whole
// and in order, each as long as its function makes it. It holds at most one request's bytes,
// whatever the size of a receive.
struct request_gatherer {
  std::array<std::uint8_t, modbus::max_request_length> held{};
  std::size_t held_count = 0;
};

enum class gathered : std::uint8_t {
  more_needed,    // every byte of input is held, waiting for the rest of a request
  request,        // frame shows the next whole request
  not_a_request,  // frame shows bytes that start no request; the rest of the receive is dropped
};

// Takes the next whole request from the bytes held and then the front of input, which loses what
// was taken; frame shows the gatherer's bytes until the next call. Bytes whose function code the
// table does not know cannot be measured, so they are given back as not a request together with
// the rest of this receive (as much of it as a request may hold), and the stream starts again at
// the next receive: one stray request never throws the requests after it off.
gathered take_request(request_gatherer& gatherer, std::span<const std::uint8_t>& input,
                      std::span<const std::uint8_t>& frame);

// The start of a request that is not complete yet.
std::span<const std::uint8_t> held_bytes(const request_gatherer& gatherer);

}  // namespace rtusim::link
