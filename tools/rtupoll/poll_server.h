#pragma once

#include "tools/rtupoll/poll_stats.h"
#include "tools/rtupoll/settings.h"

namespace rtusim::rtupoll {

// Listens for devices and polls every one that logs in, on --threads event loops, until the polls
// are done or SIGINT or SIGTERM arrives (the answers outstanding then are still awaited, unless a
// second signal comes, which abandons them); then prints the summary, and writes it as JSON with
// --summary-json. Returns the exit status (see exit_status; 1 too after a second signal or a
// failed write), or usage_error when it could not listen.
int run_poll_server(const poll_settings& settings);

// Device count that the open-file limit leaves room for: each device holds one descriptor, and
// every loop, the listener, the signals and the standard streams a few more, and the HTTP server of
// --metrics its own share. -1 without a limit.
long room_for_devices(long limit, int loops, bool metrics);

}  // namespace rtusim::rtupoll
