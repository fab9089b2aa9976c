#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shaping/fault_settings.h"

namespace rtusim::fleet {

using shaping::fault_settings;
using std::chrono::microseconds;

// The text of --fault and of a profile's [faults]. Reads "key=value,key=value" into settings, over
// what they held before, so that several texts add up. Returns why the text is refused, or nothing
// when it is good.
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

}  // namespace rtusim::fleet
