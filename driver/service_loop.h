#pragma once

#include "driver/console.h"
#include "platform/platform.h"

namespace rtusim {

// Serves the link after the login until it ends: one device session driven over one blocking
// socket, whose receive timeout is the session's only timer (a heartbeat after each timeout without
// data). Closes the socket and stops the socket layer at the end. Returns the exit status, always
// 0.
int run_service_loop(platform::socket_handle socket, console_sink& console, unsigned seed);

}  // namespace rtusim
