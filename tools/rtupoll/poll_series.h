#pragma once

#include <vector>

#include "tools/common/series.h"
#include "tools/rtupoll/poll_stats.h"

namespace rtusim::rtupoll {

// The columns of rtupoll's time series: the devices online, logins and the ends of devices' links
// by cause, requests and good answers, and the poll errors by kind; the round trips besides.
std::vector<tools::series_column> poll_series_columns();

// The figures of the run so far in the order of those columns, the devices online now given.
std::vector<double> poll_series_totals(const poll_stats& stats, long online);

}  // namespace rtusim::rtupoll
