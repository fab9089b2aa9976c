#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rtusim::rtupoll {

inline constexpr int default_port = 5020;

struct poll_settings {
  std::string host = "127.0.0.1";
  int port = default_port;
  int unit = 1;
  int function = 3;
  std::uint16_t address = 0;
  std::uint16_t count = 2;
  int interval_ms = 1000;  // between an answer and the next request; 0: at once
  long polls = 0;          // per device; 0: until stopped
  int devices = 0;         // with polls: stop once this many devices have had theirs
  int timeout_ms = 1000;   // how long an answer may take
  int login_timeout_ms = 5000;
  int in_flight = 1;  // requests kept outstanding per device
  std::optional<std::string> auth;
  bool quiet = false;
};

// Reads the command line. Returns the exit status when the program is to stop at once: 0 after
// --help, 2 after a bad value (the message is printed); nothing when the settings are good.
std::optional<int> read_settings(int argc, char** argv, poll_settings& settings);

}  // namespace rtusim::rtupoll
