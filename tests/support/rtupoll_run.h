#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace rtusim::test {

// A real rtupoll on a port of the system's choosing, read back from its first line.
struct rtupoll_run {
  explicit rtupoll_run(std::vector<std::string> args);

  running_program program;
  std::string port = "0";  // "0" when rtupoll did not say where it listens
};

}  // namespace rtusim::test
