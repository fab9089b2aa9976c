#pragma once

#include <string>

#include "tools/rtupoll/poll_stats.h"

namespace rtusim::rtupoll {

// The figures of a run so far as Prometheus's text format, the names prefixed rtupoll_: what
// --metrics serves at /metrics. open_connections is the one figure that is a state, not a count.
std::string metrics_text(const poll_stats& stats, long open_connections);

}  // namespace rtusim::rtupoll
