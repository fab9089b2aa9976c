#pragma once

#include "tools/rtupoll/poll_stats.h"
#include "tools/rtupoll/settings.h"

namespace rtusim::rtupoll {

// Listens for devices and polls every one that logs in, all in one thread, until the polls are
// done or SIGINT or SIGTERM arrives (the answers outstanding then are still awaited, unless a
// second signal comes); then prints the summary. Returns the exit status: 0 when every poll got a
// good answer, 1 when not, 2 when it could not listen.
int run_poll_server(const poll_settings& settings);

}  // namespace rtusim::rtupoll
