#pragma once

#include "platform/platform.h"
#include "session/console.h"

namespace rtusim {

// Serves the link after the login until it ends: one device session driven over one blocking
// socket, whose receive timeout is the session's only timer: each timeout without data is one
// heartbeat period to the session. Closes the socket and stops the socket layer at the end. Returns
// the exit status, always 0.
int run_service_loop(platform::socket_handle socket, session::console_sink& console, unsigned seed);

}  // namespace rtusim
