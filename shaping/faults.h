#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shaping/draw.h"
#include "shaping/fault_kinds.h"
#include "shaping/fault_settings.h"
#include "shaping/pieces.h"

namespace rtusim::shaping {

// What becomes of one answer.
enum class answer_fate { sent, dropped, closed, reset, half_open };

struct answer_faults {
  fault_set kinds;
  answer_fate fate = answer_fate::sent;
  std::uint8_t crc_flip = 0;  // xor on the last CRC byte, never 0
  std::vector<std::uint8_t> stray;
  microseconds delay{0};
};

// Draws the faults of one answer, the answer_number-th of its link (from 1), from the device's
// fault generator. The same generator state gives the same faults. An answer that goes out with
// one held for merging is not held back itself: merges come in pairs.
answer_faults plan_answer(const fault_settings& settings, draw_state& random, long answer_number,
                          bool holding);

// The pieces that carry the answer with its faults. An answer merged with the next one goes into
// held and nothing is sent; whatever held has goes out in front of this answer. A merge with a
// heartbeat puts the heartbeat bytes after the answer.
std::vector<timed_piece> answer_pieces(const fault_settings& settings, const answer_faults& faults,
                                       std::span<const std::uint8_t> answer,
                                       std::vector<std::uint8_t>& held,
                                       std::span<const std::uint8_t> heartbeat);

// What becomes of one login.
struct login_faults {
  fault_set kinds;
  std::uint8_t garble = 0;  // the byte that stands where the opening '*' should
};

login_faults plan_login(const fault_settings& settings, draw_state& random);

// The pieces that carry a login text with its faults: text, or with a wrong code with_wrong_code
// (the text with an 'x' after the code). A garbled text has another first byte, never '*'; a slow
// login is one piece a byte. An empty text stays empty.
std::vector<timed_piece> login_pieces(const fault_settings& settings, const login_faults& faults,
                                      std::span<const std::uint8_t> text,
                                      std::span<const std::uint8_t> with_wrong_code);

}  // namespace rtusim::shaping
