#pragma once

#include <string>

#include "tools/rtufleet/fleet_stats.h"

namespace rtusim::fleet {

// The figures of a run so far as Prometheus's text format, the names prefixed rtufleet_: what
// --metrics serves at /metrics. Counters that only grow (logins, link ends by cause, requests by
// how they ended, heartbeats, bytes, faults by kind, lines dropped) and gauges of the devices by
// state.
std::string metrics_text(const fleet_figures& figures);

}  // namespace rtusim::fleet
