/*
 * Picks a merge, a learn run or a fleet run from the arguments; a fleet goes to run_fleet_workers
 * when settings.workers is 0 or more, else to run_fleet.
 */
#include <string_view>

#include "platform/platform.h"
#include "tools/rtufleet/fleet.h"
#include "tools/rtufleet/fleet_workers.h"
#include "tools/rtufleet/learn/learn.h"
#include "tools/rtufleet/merge.h"
#include "tools/rtufleet/settings.h"

int main(int argc, char** argv) {
  // Before any socket or file: one must never take the console's place and carry its text.
  rtusim::platform::open_closed_standard_streams();
  if (argc >= 2 && std::string_view(argv[1]) == "merge") {
    // The program's name is dropped, so run_merge finds "merge" at argv[0].
    return rtusim::fleet::run_merge(argc - 1, argv + 1);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "learn") {
    return rtusim::learn::run_learn(argc - 1, argv + 1, rtusim::fleet::usage_error);
  }
  rtusim::fleet::fleet_settings settings;
  // A status from read_settings ends the program before a fleet starts.
  if (const auto status = rtusim::fleet::read_settings(argc, argv, settings)) return *status;
  if (settings.workers >= 0) return rtusim::fleet::run_fleet_workers(settings, argc, argv);
  return rtusim::fleet::run_fleet(settings);
}
