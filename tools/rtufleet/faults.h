#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rtufleet/backoff.h"
#include "tools/rtufleet/timed_output.h"

namespace rtusim::fleet {

using std::chrono::microseconds;

// The faults a device can make on purpose, each counted by its kind.
enum class fault_kind {
  delay,
  drop,
  crc,
  wrong_unit,
  wrong_function,
  exception,
  split,
  merge,
  merge_heartbeat,
  stray,
  close,
  reset,
  half_open,
  slow_login,
  wrong_code,
  garbled_login,
};

// One past the last kind: a new kind goes last, or this follows it.
inline constexpr std::size_t fault_kinds = static_cast<std::size_t>(fault_kind::garbled_login) + 1;

// The kind's name, as the summary shows it and the settings spell its key.
std::string_view fault_name(fault_kind kind);

// A few kinds at once, for one answer or one login.
struct fault_set {
  std::uint32_t bits = 0;

  static fault_set of(fault_kind kind) {
    fault_set set;
    set.add(kind);
    return set;
  }
  void add(fault_kind kind) { bits |= 1U << static_cast<unsigned>(kind); }
  bool has(fault_kind kind) const { return (bits >> static_cast<unsigned>(kind) & 1U) != 0; }
  bool empty() const { return bits == 0; }
};

// What faults every device makes, each with the probability of its happening to one answer (or
// one login), or on a schedule. Read from "key=value,..." text; all zero: none.
struct fault_settings {
  // Each answer: sent as it is, or with one of these.
  double drop = 0;
  double crc = 0;
  double wrong_unit = 0;
  double wrong_function = 0;
  double exception = 0;
  std::uint8_t exception_code = 4;  // server device failure
  double stray = 0;                 // bytes that answer nothing, sent after the answer
  int stray_bytes = 3;
  double split = 0;
  int split_pieces = 2;
  microseconds split_gap{10000};
  double merge = 0;            // held back and sent with the next answer or heartbeat
  double merge_heartbeat = 0;  // sent together with a heartbeat
  microseconds delay{0};       // every answer, plus or minus the jitter
  microseconds delay_jitter{0};
  // In place of an answer, the link ends or goes silent.
  double close = 0;
  double reset = 0;
  long close_after = 0;  // the Kth answer of every link closes it instead; 0: never
  long reset_after = 0;
  double half_open = 0;  // stops reading and answering, and keeps the socket
  microseconds half_open_for{60000000};
  // Each login.
  double slow_login = 0;  // a byte at a time
  microseconds slow_login_gap{100000};
  double wrong_code = 0;
  double garbled_login = 0;

  bool any() const;
};

// Reads "key=value,key=value" into settings, over what they held before, so that several texts
// add up. Returns why the text is refused, or nothing when it is good.
std::string read_fault_settings(std::string_view text, fault_settings& settings);

// Sets one key from the text of its value, as read_fault_settings does for each of its items.
// Returns what the value should be ("a probability from 0 to 1"), or for a key that is none,
// "a fault key (the keys: ...)"; nothing when it is good.
std::string read_fault_value(std::string_view key, std::string_view value,
                             fault_settings& settings);

// A fleet event: at a time from the start, a share of the devices online close, reset, or go
// silent (half-open) for a while, each device drawing whether it is among them.
enum class fleet_action { close, reset, silent };

struct fault_event {
  microseconds at{0};
  double share = 1;
  fleet_action action = fleet_action::close;
  microseconds silent_for{0};
};

// Reads "T:ACTION" or "T:SHARE%:ACTION", ACTION close, reset or silent=DURATION ("60s:reset",
// "30s:10%:silent=30s"). Returns why the text is refused, or nothing when it is good.
std::string read_fault_event(std::string_view text, fault_event& event);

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
answer_faults plan_answer(const fault_settings& settings, jitter_state& random, long answer_number,
                          bool holding);

// The pieces that carry the answer with its faults. An answer merged with the next one goes into
// held and nothing is sent; whatever held has goes out in front of this answer.
std::vector<timed_piece> answer_pieces(const fault_settings& settings, const answer_faults& faults,
                                       std::span<const std::uint8_t> answer,
                                       std::vector<std::uint8_t>& held);

// What becomes of one login.
struct login_faults {
  fault_set kinds;
  std::uint8_t garble = 0;  // the byte that stands where the opening '*' should
};

login_faults plan_login(const fault_settings& settings, jitter_state& random);

// The pieces that carry a login text with its faults. text_with builds the text (the login text,
// or a profile's registration) with the code as the faults have it: a wrong code is the code with
// an 'x' after it. A garbled text has another first byte, never '*'; a slow login is one piece a
// byte. An empty text stays empty.
std::vector<timed_piece> login_pieces(
    const fault_settings& settings, const login_faults& faults, std::string_view code,
    const std::function<std::string(std::string_view code)>& text_with);

// True with the probability, drawn from the generator; no draw for 0 or 1.
bool drawn(double probability, jitter_state& random);

}  // namespace rtusim::fleet
