#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace rtusim::test {

// A real rtupoll on a port of the system's choosing, read back from its first line. A launcher,
// when given, starts it (/bin/sh -c '... exec "$0" "$@"', say), with rtupoll's own command after.
struct rtupoll_run {
  explicit rtupoll_run(std::vector<std::string> args,
                       const std::vector<std::string>& extra_environment = {},
                       const std::vector<std::string>& launcher = {});

  running_program program;
  std::string port = "0";  // "0" when rtupoll did not say where it listens
};

// The port rtupoll says it listens on in its first line ("rtupoll listening on 127.0.0.1:PORT" or
// "[::1]:PORT"), or "0".
std::string port_in_listening_line(const std::string& output);

}  // namespace rtusim::test
