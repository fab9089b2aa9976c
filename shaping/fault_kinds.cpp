/*
 * Looks up a fault's name by its enum value, so the table must keep the enum's order.
 */
#include "shaping/fault_kinds.h"

#include <iterator>

namespace rtusim::shaping {

namespace {

constexpr std::string_view fault_names[] = {
    "delay",           "drop",       "crc",        "unit",
    "function",        "exception",  "split",      "merge",
    "merge-heartbeat", "stray",      "close",      "reset",
    "half-open",       "slow-login", "wrong-code", "garbled-login"};

// Checks the count only: two names in swapped places would still compile.
static_assert(std::size(fault_names) == fault_kinds, "every fault kind has its name");

}  // namespace

std::string_view fault_name(fault_kind kind) {
  return fault_names[static_cast<std::size_t>(kind)];
}

}  // namespace rtusim::shaping
