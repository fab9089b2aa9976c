/*
 * Computes the number a model gives at one moment, from the device clock, a read count or a random
 * draw. model_value is the entry point: it counts the read, then tests the variant's alternatives
 * in turn, with replay as the one left over. The ramp, sine and square share one helper for their
 * place in the period. Only the per-read counter and the walk use what earlier reads left in
 * value_state, which is what keeps_state reports.
 */
#include "tools/rtufleet/profile/models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace rtusim::profile {

namespace {

// The place of time within its period, 0 to 1.
double period_fraction(double seconds, double phase_s, double period_s) {
  const double turns = (seconds + phase_s) / period_s;
  // floor, unlike truncation, keeps a negative phase in range: -0.25 turns gives 0.75.
  return turns - std::floor(turns);
}

// A draw in [0, 1].
double unit_draw(modbus::random_state& random) {
  return static_cast<double>(modbus::next_draw(random)) / 2147483647.0;
}

// x mod length taken into [0, length): a counter stays on one side of start whichever way it
// counts.
double floored_mod(double x, double length) {
  const double r = std::fmod(x, length);
  const double up = r < 0 ? r + length : r;
  return up < length ? up : 0;  // a remainder a rounding lifts to length is start again
}

// The series must be non-null and hold at least one time, with a value for each.
double replay_value(const replay_model& model, double seconds) {
  const replay_series& m = *model.series;
  const double first = m.times.front();
  const double length = m.times.back() - first;
  double at = first + std::max(seconds, 0.0);
  // With times 10 to 40, second 35 wraps to 5 and reads at 15. A single-time series has length 0,
  // for which fmod would give NaN.
  if (model.loop && length > 0) at = first + std::fmod(at - first, length);
  // The first time strictly after at, so a reading exactly on a recorded time takes that time's
  // own value, and the divisor below cannot be zero.
  const auto next = std::upper_bound(m.times.begin(), m.times.end(), at);
  if (next == m.times.begin()) return m.values.front();
  if (next == m.times.end()) return m.values.back();
  const auto k = static_cast<std::size_t>(next - m.times.begin());
  if (!model.interpolate) return m.values[k - 1];
  const double share = (at - m.times[k - 1]) / (m.times[k] - m.times[k - 1]);
  return m.values[k - 1] + share * (m.values[k] - m.values[k - 1]);
}

}  // namespace

bool keeps_state(const model& m) {
  const auto* c = std::get_if<counter_model>(&m);
  return (c != nullptr && c->per_read) || std::holds_alternative<walk_model>(m);
}

std::optional<double> numbered_value(const std::string& text, long number) {
  std::string made;
  for (std::size_t k = 0; k < text.size();) {
    if (text.compare(k, 3, "{n}") == 0) {
      made += std::to_string(number);
      k += 3;
    } else {
      made += text[k++];
    }
  }
  double value = 0;
  const char* end = made.data() + made.size();
  const auto [stop, error] = std::from_chars(made.data(), end, value);
  // The whole text must be consumed: "4{n}" for device 7 gives 47, while "4{n}x" stops early and
  // gives nothing.
  if (error != std::errc{} || stop != end || made.empty()) return std::nullopt;
  return value;
}

double model_value(const model& m, value_state& state, double seconds, modbus::random_state& random,
                   long number) {
  const std::uint64_t read = state.reads++;
  if (const auto* c = std::get_if<constant_model>(&m)) {
    return c->numbered.empty() ? c->value : numbered_value(c->numbered, number).value_or(0);
  }
  if (const auto* u = std::get_if<uniform_model>(&m)) {
    return u->min + (u->max - u->min) * unit_draw(random);
  }
  if (const auto* c = std::get_if<counter_model>(&m)) {
    const double steps = c->per_read ? static_cast<double>(read) : std::floor(seconds);
    const double climbed = c->step * steps;
    // With start 10, wrap 15 and step 2, three steps climb 6 and give 11; with step -2, one step
    // gives 13.
    return c->start + (c->wrap ? floored_mod(climbed, *c->wrap - c->start) : climbed);
  }
  if (const auto* r = std::get_if<ramp_model>(&m)) {
    return r->offset + r->amplitude * period_fraction(seconds, r->phase_s, r->period_s);
  }
  if (const auto* s = std::get_if<sine_model>(&m)) {
    const double angle = 2 * std::numbers::pi * period_fraction(seconds, s->phase_s, s->period_s);
    return s->offset + s->amplitude * std::sin(angle);
  }
  if (const auto* q = std::get_if<square_model>(&m)) {
    return period_fraction(seconds, q->phase_s, q->period_s) < q->duty ? q->high : q->low;
  }
  if (const auto* w = std::get_if<walk_model>(&m)) {
    // The first read returns start without using a draw. Later draws are stretched from [0, 1] to
    // [-1, 1] before scaling by step.
    state.walk = read == 0 ? w->start : state.walk + w->step * (2 * unit_draw(random) - 1);
    // The clamped value is what is stored, so the next step leaves from the bound and not from
    // beyond it.
    state.walk = std::clamp(state.walk, w->min, w->max);
    return state.walk;
  }
  return replay_value(std::get<replay_model>(m), seconds);
}

}  // namespace rtusim::profile
