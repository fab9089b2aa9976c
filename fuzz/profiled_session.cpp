// A profiled device's session fed any request stream; fuzzed_session.h says what it must do,
// exceptions being answers too. The device is one of two examples: the pump controller (all four
// tables, writable coils and registers with bounds) or the energy meter (32-bit values in each
// word order, a replayed CSV). The first byte picks it (its lowest bit) and seeds the device's
// generator, the cuts and the silences; the rest is the stream. Every input starts from a fresh
// device.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzzed_session.h"
#include "tools/rtufleet/profile/answers.h"
#include "tools/rtufleet/profile/load_profile.h"

using namespace rtusim;

namespace {

profile::fleet_profile loaded(const char* path) {
  profile::fleet_profile fleet;
  if (!profile::load_fleet_profile(path, fleet).empty()) std::abort();
  return fleet;
}

const profile::device_profile& example(bool pump) {
  static const profile::fleet_profile pump_controller =
      loaded(RTUSIM_EXAMPLES "/pump_controller.toml");
  static const profile::fleet_profile energy_meter = loaded(RTUSIM_EXAMPLES "/energy_meter.toml");
  return pump ? pump_controller.base : energy_meter.base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned seed = data[0];
  profile::device_state device = profile::make_device_state(example((seed & 1) == 0), 1, seed);
  const session::time_point origin{std::chrono::hours(1)};
  profile::register_map_source answers(device, origin);
  const session::session_settings settings;
  session::device_session session(settings, answers, origin);
  feed_session(session, settings, seed, std::span(data + 1, size - 1), origin,
               answer_kinds::replies_and_exceptions);
  return 0;
}
