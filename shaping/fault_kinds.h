#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rtusim::shaping {

// The faults a device can make on purpose, each counted by its kind. A new kind is a row here and
// its name in fault_kinds.cpp, which the compiler checks against this.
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

static_assert(fault_kinds <= 32, "a fault_set holds each kind in one bit of 32");

}  // namespace rtusim::shaping
