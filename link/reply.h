#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/master.h"

namespace rtusim::link {

// What a server reads from a device after its login: heartbeats, and the answers to its requests.
enum class reply_kind {
  incomplete,  // not enough bytes yet to tell
  heartbeat,
  answer,  // status tells what the answer is worth
};

struct reply {
  reply_kind kind = reply_kind::incomplete;
  std::size_t length = 0;  // bytes the reply takes from the front of the stream
  modbus::answer_status status = modbus::answer_status::incomplete;
};

// Reads the reply at the front of bytes: a heartbeat, or the answer to request.
reply read_reply(const modbus::request_frame& request, std::span<const std::uint8_t> bytes);

}  // namespace rtusim::link
