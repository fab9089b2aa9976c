#include "tools/rtufleet/fleet.h"
#include "tools/rtufleet/settings.h"

int main(int argc, char** argv) {
  rtusim::fleet::fleet_settings settings;
  if (const auto status = rtusim::fleet::read_settings(argc, argv, settings)) return *status;
  return rtusim::fleet::run_fleet(settings);
}
