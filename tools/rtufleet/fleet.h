#pragma once

#include "tools/rtufleet/settings.h"

namespace rtusim::fleet {

// Plays the fleet until --duration passes, a signal comes (a second one ends at once), or every
// device has ended for good; then prints the summary. Returns the exit status: 0 when every device
// logged in at least once, 1 when one never did, a second signal came or an output could not be
// written, usage_error when the fleet cannot start (the server's name does not resolve, or the
// open-file limit is too low for the devices).
int run_fleet(const fleet_settings& settings);

}  // namespace rtusim::fleet
