#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modbus/random.h"
#include "tools/rtufleet/profile/profile.h"

namespace rtusim::profile {

// What a value of a model that keeps a state remembers between reads: the reads so far and where
// its walk stands.
struct value_state {
  std::uint64_t reads = 0;
  double walk = 0;
};

// Whether the model's values move with their reads, so each needs its own value_state; the others
// are a function of time and the device alone.
bool keeps_state(const model& m);

// The model's value at time seconds of the device's clock, for the read that state has not seen
// yet: a model of time is a function of it alone, a model of reads moves state and draws from the
// device's generator. number is the device's, for a value that names it.
double model_value(const model& m, value_state& state, double seconds, modbus::random_state& random,
                   long number);

// A text with {n} in it made a number: {n} is the device number. Nothing when the text is then no
// number.
std::optional<double> numbered_value(const std::string& text, long number);

}  // namespace rtusim::profile
