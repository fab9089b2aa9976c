#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "link/framing.h"
#include "tools/rtupoll/poll_plan_file.h"
#include "tools/rtupoll/thresholds.h"

namespace rtusim::rtupoll {

inline constexpr int default_port = 5020;
inline constexpr int usage_error = 2;

struct poll_settings {
  std::string host = "127.0.0.1";
  int port = default_port;
  int unit = 1;
  int function = 3;
  std::uint16_t address = 0;
  std::uint16_t count = 2;
  std::vector<std::uint16_t> write_values;  // with a write function: what each poll writes
  int interval_ms = 1000;                   // between one device's polls; 0: each on its answer
  std::optional<std::string> plan_file;     // --plan: the steps come from there
  std::vector<step_settings> steps;  // the plan's; without one, the request of the options above
  std::vector<threshold> thresholds;
  std::optional<double> duration_s;  // then as the first SIGINT; none: until a signal
  long polls = 0;                    // per device; 0: until stopped
  int devices = 0;                   // with polls: stop once this many devices have had theirs
  int timeout_ms = 1000;             // how long an answer may take
  int login_timeout_ms = 5000;
  int in_flight = 1;     // requests kept outstanding per device
  int drop_after = 3;    // unanswered polls in a row that close a device; 0: never
  long max_devices = 0;  // connections held at most; 0: as many as the open-file limit allows
  int threads = 1;       // event loops
  bool reuse_port = false;
  long log_buffer_kb = 4096;  // log waiting to be written at most, beyond which lines are dropped
  std::optional<std::string> summary_json;  // where the figures go as JSON too
  std::optional<std::string> transcript;    // where every event goes, one JSON line each
  std::optional<std::string> metrics_host;  // with metrics_port: where /metrics is served
  int metrics_port = 0;
  std::optional<std::string> auth;
  bool quiet = false;
  std::optional<std::string> report;           // where the HTML report goes at the end
  nlohmann::ordered_json shown_settings;       // the options as the report shows them, no code
  link::framing framing = link::framing::rtu;  // of the requests and answers after the login
  std::optional<std::uint64_t> seed;  // of the first polls' places in the interval; none: the clock
  bool spread_first_poll = true;      // false: the first poll goes out with the login
  long workers = -1;    // processes sharing the port, with --workers; 0: auto; -1: none
  bool worker = false;  // a worker of a parent rtupoll, which prints the summary
  // With a certificate: TLS on every link; with a client CA, each device shows a certificate it
  // vouches for.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  std::string tls_key_passphrase;  // a secret: never printed
};

// Reads the command line. Returns the exit status when the program is to stop at once: 0 after
// --help, usage_error after a bad value (the message is printed); nothing when the settings are
// good. A code given with --auth is overwritten in argv, so that the process list no longer shows
// it.
std::optional<int> read_settings(int argc, char** argv, poll_settings& settings);

}  // namespace rtusim::rtupoll
