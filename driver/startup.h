#pragma once

namespace rtusim {

// The five values of the command line; each points into the argument vector, null when absent.
struct command_line {
  const char* host = nullptr;
  const char* port = nullptr;
  const char* product = nullptr;
  const char* code = nullptr;
  const char* parser = nullptr;
};

// Scans the options -i, -p, -d, -a and -n (the last of a repeated one counts). Returns false on
// any invalid or incomplete option, or when one of the five is missing.
bool read_command_line(int argc, char** argv, command_line& values);

// The whole run: reads the command line, connects, logs in and serves the link. Returns the exit
// status: -1 for a usage error or a failed connection or login, else the service loop's.
int run_rtusim(int argc, char** argv);

}  // namespace rtusim
