#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shaping/draw.h"
#include "shaping/fault_kinds.h"
#include "shaping/fault_settings.h"
#include "shaping/faults.h"
#include "shaping/pieces.h"
#include "shaping/serial_line.h"

namespace rtusim::shaping {

// How a device's link shapes what it sends. Both may be shared by many devices.
struct line_settings {
  const fault_settings* faults = nullptr;  // null: none
  const serial_line* serial = nullptr;     // the answers' timing; null: at once, whole
  // What a merge with a heartbeat puts after the answer.
  std::span<const std::uint8_t> heartbeat{};
};

// What shaping keeps of one device: its fault generator, which outlives its links, and of the
// link it is on, the answer held to go out with the next send and how many answers it had.
struct line_state {
  draw_state random{};
  std::vector<std::uint8_t> held{};
  long answers_on_link = 0;
};

// A new link: nothing held, no answers yet.
void begin_link(line_state& state);

enum class outgoing_kind {
  answer,  // faults, then the serial line's timing
  text,    // a heartbeat or a registration: takes a held answer along, and nothing else
  login,   // the login's faults
};

struct outgoing {
  outgoing_kind kind = outgoing_kind::answer;
  std::span<const std::uint8_t> bytes{};
  // A login's text with a wrong code, for that fault (the code with an 'x' after it).
  std::span<const std::uint8_t> with_wrong_code{};
};

// What one send becomes: its pieces, each with the time it is due, the faults it was given, and
// what becomes of the link (an answer's fate; sent for the rest). A dropped or held answer has no
// pieces.
struct shaped {
  std::vector<due_piece> pieces;
  fault_set faults;
  answer_fate fate = answer_fate::sent;
};

// Shapes one send made at `now`.
shaped shape(const line_settings& line, line_state& state, const outgoing& what, time_point now);

}  // namespace rtusim::shaping
