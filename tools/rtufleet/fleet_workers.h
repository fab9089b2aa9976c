#pragma once

#include "tools/rtufleet/settings.h"

namespace rtusim::fleet {

// Plays the fleet in --workers processes of this program, each a shard of it (the ids, codes and
// seeds one process would give its devices) with local addresses of its own, and watches them:
// one status line, one summary and one JSON summary of all, one /metrics. argv is the command
// line the settings were read from; the workers get it but for what the parent gives each itself.
// Returns the exit status of run_fleet for the figures of all, or tools::worker_died_status when
// a worker died.
int run_fleet_workers(const fleet_settings& settings, int argc, char** argv);

}  // namespace rtusim::fleet
