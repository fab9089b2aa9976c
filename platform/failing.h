#pragma once

// Failures on demand, for tests: a test build of this library (rtusim_platform_failing) fails the
// next call of a kind with the error a test chooses, so that each caller's failure path runs
// without a hostile peer or a full disk. In the shipped library the check is a constant and
// compiles away.

namespace rtusim::platform {

enum class failing_call {
  open_socket,  // open_tcp_socket: no_socket
  connect,      // start_connect: connect_start::failed
  send,         // send_some: io_status::failed with the error
  receive,      // receive_some: io_status::failed with the error
  accept,       // accept_tcp: no_socket
  write,        // write_to_standard_output: the error
  replace,      // replace_file: the write of the new file fails with the error, leaving the old one
  open_file,    // read_regular_file: file_status::not_opened with the error
  read_file,    // read_regular_file, once the file is open: file_status::not_read with the error
};

#ifdef RTUSIM_PLATFORM_FAILING
// The next call of that kind fails with error (a platform error number, not 0), once; the calls
// before it are done as usual.
void fail_next(failing_call call, int error);

// Forgets every failure asked for and not yet taken.
void fail_none();

// The error the call is to fail with, taking it, or 0 when it is to be done as usual.
int take_failure(failing_call call);
#else
inline constexpr int take_failure(failing_call) {
  return 0;
}
#endif

}  // namespace rtusim::platform
