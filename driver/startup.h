#pragma once

#include <optional>
#include <string>

namespace rtusim {

// The five values of the command line. Each but the code points into the argument vector, null
// when absent; the code is kept as a copy, since its text in the vector is overwritten.
struct command_line {
  const char* host = nullptr;
  const char* port = nullptr;
  const char* product = nullptr;
  std::optional<std::string> code;
  const char* parser = nullptr;
};

// Scans the options -i, -p, -d, -a and -n (the last of a repeated one counts). Returns false on
// any invalid or incomplete option, or when one of the five is missing. Every code given is
// overwritten in the vector and in the system's copies of the command line, so that other users
// no longer read it in the process list.
bool read_command_line(int argc, char** argv, command_line& values);

// The whole run: reads the command line, connects, logs in and serves the link. Returns the exit
// status: -1 for a usage error or a failed connection or login, else the service loop's.
int run_rtusim(int argc, char** argv);

}  // namespace rtusim
