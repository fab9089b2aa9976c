#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modbus/random.h"
#include "tools/rtufleet/profile/profile.h"

namespace rtusim::profile {

// What a value remembers between reads: the reads so far, where its walk stands, and what a write
// set (its registers as written, which then read back as they are).
struct value_state {
  std::uint64_t reads = 0;
  double walk = 0;
  bool written = false;
  std::uint16_t words[4] = {};
};

// The model's value at time seconds of the device's clock, for the read that state has not seen
// yet: a model of time is a function of it alone, a model of reads moves state and draws from the
// device's generator. number is the device's, for a value that names it.
double model_value(const model& m, value_state& state, double seconds, modbus::random_state& random,
                   long number);

// A text with {n} in it made a number: {n} is the device number. Nothing when the text is then no
// number.
std::optional<double> numbered_value(const std::string& text, long number);

}  // namespace rtusim::profile
