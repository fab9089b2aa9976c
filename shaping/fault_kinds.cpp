#include "shaping/fault_kinds.h"

#include <array>

namespace rtusim::shaping {

namespace {

constexpr std::array<std::string_view, fault_kinds> fault_names = {
    "delay",           "drop",       "crc",        "unit",
    "function",        "exception",  "split",      "merge",
    "merge-heartbeat", "stray",      "close",      "reset",
    "half-open",       "slow-login", "wrong-code", "garbled-login"};

// A kind added to the enum without its name leaves an empty name at the end.
static_assert(!fault_names.back().empty(), "every fault kind has its name");

}  // namespace

std::string_view fault_name(fault_kind kind) {
  return fault_names[static_cast<std::size_t>(kind)];
}

}  // namespace rtusim::shaping
