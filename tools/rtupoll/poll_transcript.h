#pragma once

#include "tools/common/transcript.h"
#include "tools/rtupoll/poll_events.h"

namespace rtusim::rtupoll {

// The server's side of a transcript: every event of every device as a line of the transcript
// file, the peer's address on each, so that it joins rtufleet's by device, address and time.
class poll_transcript final : public poll_observer {
 public:
  explicit poll_transcript(tools::transcript& out) : out_(out) {}

  void observe(std::string_view peer, std::string_view device, poll_event event,
               std::span<const std::uint8_t> bytes, std::string_view detail) override;

 private:
  tools::transcript& out_;
};

}  // namespace rtusim::rtupoll
