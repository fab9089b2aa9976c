#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/mbap.h"

namespace rtusim::link {

// The request stream of Modbus TCP as received, beside the RTU one: the MBAP header's length
// tells where each frame ends, so a device holds at most one frame's bytes whatever the receive.
struct mbap_gatherer {
  std::array<std::uint8_t, modbus::max_mbap_frame_length> held{};
  std::size_t held_count = 0;
  std::size_t skipping = 0;  // bytes of a dropped frame still to come, passed over as they do
};

enum class mbap_gathered : std::uint8_t {
  more_needed,  // every byte of input is held or passed over, waiting for the rest
  request,      // frame shows the next whole MBAP frame, protocol id 0
  // frame shows the header of a frame whose protocol id is not 0: its length still says where it
  // ends, so the frame is passed over and the stream stays in step.
  dropped,
  // frame shows a header whose length is out of range: where the next frame starts cannot be
  // known, so the rest of the receive is dropped too and the link must close, as a Modbus TCP
  // server does, rather than answer from misaligned bytes.
  lost,
};

// Takes the next whole frame from the bytes held and then the front of input, which loses what
// was taken; frame shows the gatherer's bytes until the next call.
mbap_gathered take_mbap_request(mbap_gatherer& gatherer, std::span<const std::uint8_t>& input,
                                std::span<const std::uint8_t>& frame);

// The start of a frame that is not complete yet.
std::span<const std::uint8_t> held_bytes(const mbap_gatherer& gatherer);

}  // namespace rtusim::link
