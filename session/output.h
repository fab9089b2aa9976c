#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace rtusim::session {

// The session's time, told by its driver: the session itself never reads a clock.
using time_point = std::chrono::steady_clock::time_point;

// What a session did with one frame of its link, for a driver that records them (rtufleet's
// transcript) or counts them.
enum class frame_event {
  request,        // a whole request came (answered or not)
  answer,         // the answer to it, about to be sent
  error_command,  // the request gets no answer
  heartbeat,      // the heartbeat, about to be sent
};

// What a send carries: an answer may be shaped on its way (faults, a serial line), the others go
// out as they are.
enum class send_kind { answer, heartbeat, registration };

// Why the session ends its link.
enum class end_cause {
  closed,              // the server closed it
  failed,              // a receive failed
  incomplete_request,  // part of a request was held when the heartbeat time passed
  no_data,             // the restart time passed without data
  lost_step,           // a Modbus TCP header's length was out of range: where frames start is lost
};

enum class trace_kind {
  answer,              // the request and its answer
  error_command,       // a request without an answer
  heartbeat,           // the heartbeat sent
  incomplete_request,  // the start of a request held at the heartbeat time
  closed,              // the server closed the link
  receive_failed,      // a receive failed (after closed too), with its error number
  no_data,             // no data for the restart time, in seconds
};

// Bytes kept in a session_output's store.
struct byte_range {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct trace_step {
  trace_kind kind;
  byte_range bytes;         // the request, the heartbeat or the held bytes
  byte_range answer;        // for an answer
  std::int64_t number = 0;  // the error number, or the seconds without data
};
struct frame_step {
  frame_event event;
  byte_range bytes;
};
struct send_step {  // at once, in order
  send_kind kind;
  byte_range bytes;
};
struct end_step {
  end_cause cause;
};
using step = std::variant<trace_step, frame_step, send_step, end_step>;

// What a session asks its driver to do, in the order to do it. The session appends; the driver
// acts on the steps and clears it, and may keep one for many sessions, so that its room is
// allocated once.
struct session_output {
  std::vector<step> steps;
  std::vector<std::uint8_t> bytes;

  std::span<const std::uint8_t> bytes_of(byte_range range) const {
    return std::span(bytes).subspan(range.offset, range.size);
  }
  // Copies bytes into the store.
  byte_range keep(std::span<const std::uint8_t> kept) {
    const byte_range range{static_cast<std::uint32_t>(bytes.size()),
                           static_cast<std::uint32_t>(kept.size())};
    bytes.insert(bytes.end(), kept.begin(), kept.end());
    return range;
  }
  // Keeps the room for the next call, but not the room one huge answer needed: a read of 65 535
  // registers would hold 128 KiB for the rest of the run.
  void clear() {
    steps.clear();
    bytes.clear();
    if (bytes.capacity() > kept_room) std::vector<std::uint8_t>().swap(bytes);
  }
  static constexpr std::size_t kept_room = 16 * 1024;
};

}  // namespace rtusim::session
