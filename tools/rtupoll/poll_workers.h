#pragma once

#include "tools/rtupoll/settings.h"

namespace rtusim::rtupoll {

// Serves the port from --workers processes of this program that share it, the system spreading
// the devices over them, and watches them: one summary and one JSON summary of all, one /metrics.
// argv is the command line the settings were read from; the workers get it but for what the
// parent gives each itself. Returns the exit status run_poll_server gives for the figures of all,
// or tools::worker_died_status when a worker died.
int run_poll_workers(const poll_settings& settings, int argc, char** argv);

}  // namespace rtusim::rtupoll
