#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/rtufleet/faults.h"
#include "tools/rtufleet/profile/load_profile.h"
#include "tools/rtufleet/profile/profile.h"
#include "tools/rtufleet/servers.h"

namespace rtusim::fleet {

inline constexpr int usage_error = 2;

struct fleet_settings {
  std::string host = "127.0.0.1";
  int port = 5020;
  long devices = 1;
  long first = 1;  // the number of the first device
  std::string id_format = "dev{n:05}";
  std::string parser = "parser";
  std::vector<std::string> codes;  // one for every device, or one per device from the first on
  double connect_rate = 1000;      // new connections per second; 0: as fast as possible
  int connect_limit_ms = 10000;
  int reconnect_min_ms = 1000;
  int reconnect_max_ms = 60000;
  bool reconnect = true;
  std::vector<boost::asio::ip::address> sources;  // local addresses to spread the devices over
  std::optional<std::uint64_t> seed;
  std::optional<double> duration_s;
  int heartbeat_s = 30;
  int threads = 0;  // event loops; 0: one per core, at most one per device
  bool trace = false;
  bool status = false;  // the status line even when standard error is not a terminal
  std::optional<std::string> summary_json;
  fault_settings faults;                          // what every device does wrong on purpose
  std::vector<fault_event> fault_events;          // what a share of the fleet does at a time
  std::optional<profile::fleet_profile> profile;  // with --profile: what the devices serve
  // --tls: every device's link (a profile's devices take theirs from their gateway, the options
  // over it key by key).
  std::optional<profile::tls_settings> tls;
  std::string tls_key_passphrase;           // a secret: never printed
  std::optional<std::string> transcript;    // where every event goes, one JSON line each
  std::optional<std::string> metrics_host;  // with metrics_port: where /metrics is served
  int metrics_port = 0;
  std::optional<std::string> report;      // where the HTML report goes at the end
  nlohmann::ordered_json shown_settings;  // the options as the report shows them, no code
  profile::work_mode mode = profile::work_mode::client;
  // Server mode: device k listens on listen's port + k - first, or with listen_step address on
  // its address + k - first; without --listen, --host and --port are where the first device
  // listens.
  std::optional<profile::listen_address> listen;
  profile::listen_stepping listen_step = profile::listen_stepping::port;
  link::framing framing = link::framing::rtu;
  long workers = -1;    // processes of the fleet's shards, with --workers; 0: auto; -1: none
  bool worker = false;  // a worker of a parent rtufleet, which prints the summary
  // The command line's servers (--server, or --host and --port) and how they are used; a
  // profile's gateway keys come over it for its devices.
  server_plan servers{.servers = {{host, port}}, .places = {0}};
  // Every server some device of the run dials, the command line's first: the summary and the
  // metrics give each one's figures.
  std::vector<server_address> run_servers{{host, port}};

  // The servers of device number n.
  const server_plan& servers_of(long number) const {
    if (!profile) return servers;
    const server_plan& own = profile::profile_of(*profile, number).gateway.servers;
    return own.servers.empty() ? servers : own;
  }

  // The code of device number n.
  const std::string& code_of(long number) const {
    return codes.size() == 1 ? codes[0] : codes[static_cast<std::size_t>(number - 1)];
  }
};

// How device number n meets its peer: its profile's gateway keys, else the options.
struct device_link {
  profile::work_mode mode = profile::work_mode::client;
  link::framing framing = link::framing::rtu;
  std::string listen_host;  // server mode: where it listens
  long listen_port = 0;
  // Server mode: why the device cannot listen where its number puts it (a port past 65535, an
  // address past its family's last, a name with listen_step address); "" when it can.
  std::string listen_error;
};
device_link device_link_of(const fleet_settings& settings, long number);

// Whether device number n dials out or listens: its link's mode, without working out the rest.
profile::work_mode mode_of(const fleet_settings& settings, long number);

// The links device number n has: one for each server with the policy all, else one (a device in
// server mode listens, and dials no server).
std::size_t links_of(const fleet_settings& settings, long number);

// The descriptors device number n holds at most: a socket a link, and its listener in server mode.
long descriptors_of(const fleet_settings& settings, long number);

// The TLS of device number n: its gateway's with a profile, else --tls; null: none.
const profile::tls_settings* tls_of(const fleet_settings& settings, long number);

// Reads the command line, the code's file or the environment variable RTUFLEET_AUTH. Returns the
// exit status when the program is to stop at once: 0 after --help, usage_error after a bad value
// (the message is printed on standard error); nothing when the settings are good. A code given
// with --auth is overwritten in the argument vector once read.
std::optional<int> read_settings(int argc, char** argv, fleet_settings& settings);

}  // namespace rtusim::fleet
