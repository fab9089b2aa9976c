#pragma once

#include <chrono>
#include <cstdint>

namespace rtusim::shaping {

using std::chrono::microseconds;

// What faults a device makes, each with the probability of its happening to one answer (or one
// login), or on a schedule. All zero: none.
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

}  // namespace rtusim::shaping
