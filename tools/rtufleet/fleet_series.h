#pragma once

#include <vector>

#include "tools/common/series.h"
#include "tools/rtufleet/fleet_stats.h"

namespace rtusim::fleet {

// The columns of rtufleet's time series: the devices online, connecting and waiting to reconnect,
// logins and link ends by cause, requests, answers and error commands, and the faults by kind.
std::vector<tools::series_column> fleet_series_columns();

// The figures of the run so far in the order of those columns.
std::vector<double> fleet_series_totals(const fleet_figures& figures);

}  // namespace rtusim::fleet
