#pragma once

namespace rtusim {

// Serves the link after the login until it ends: answers each read request, traces requests and
// responses, sends a heartbeat after every receive timeout without data (the socket's own
// timeout), and closes the socket at the end. Returns the exit status, always 0.
int run_service_loop(int socket);

}  // namespace rtusim
