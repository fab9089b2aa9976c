#pragma once

// What the companion programs take from the operating system beyond Asio: one source file per
// platform implements it, so nothing else includes a platform header or reads a platform error.

#include <cstddef>
#include <string>

#include "net/socket_layer.h"

namespace rtusim::tools {

// Raises the limit of open files to the most the system allows. Returns the limit now in force,
// or -1 when there is none.
long raise_open_file_limit();

// Writes all the bytes to standard output, again after a signal or a partial write. Returns 0, or
// the platform's error number of the write that failed.
int write_to_standard_output(const char* data, std::size_t size);

// The platform's text for an error number.
std::string error_text(int error);

// Whether standard error goes to a terminal (where a status line may rewrite itself).
bool standard_error_is_terminal();

// A terminal on standard error then takes the escape sequences (ECMA-48) a status line rewrites
// itself with, as every POSIX terminal does; a Windows console takes them once switched to.
void allow_escape_sequences_on_standard_error();

// Stop signals (SIGINT, SIGTERM) are then left to the thread that waits for them: a thread started
// after block_stop_signals has them blocked, and allow_stop_signals opens the calling thread again.
void block_stop_signals();
void allow_stop_signals();

// A write to a closed pipe or socket fails with an error instead of ending the process.
void ignore_broken_pipes();

// Lets other sockets (of this process or of others) listen on the same port, the system spreading
// the connections over them. False when the platform cannot.
bool allow_port_sharing(net::socket_handle socket);

// A socket bound to a local address with port 0 gets its port at the connect, for that server
// alone, rather than at the bind, for every server: one local address then holds a full range of
// ports towards each server. Where the platform cannot, the port is chosen at the bind.
void choose_port_at_connect(net::socket_handle socket);

}  // namespace rtusim::tools
