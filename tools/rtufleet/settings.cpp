/*
 * Reads the command line, the environment and an optional device profile into one fleet_settings,
 * and answers for a device number what its mode, links, descriptors, TLS and listen address are.
 * read_settings registers the options, parses them, then checks and merges in a fixed order: the
 * shard is narrowed first, the profile loaded next, and servers, listen addresses and TLS are laid
 * over it after that. The first failed check ends it with an exit status. The per-device functions
 * look at the profile's gateway before the fleet-wide value, so their answers are final only once
 * those merges are done.
 */
#include "tools/rtufleet/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/platform.h"
#include "tools/common/command_line.h"
#include "tools/common/input_file.h"
#include "tools/common/ip_address.h"
#include "tools/common/secret_arguments.h"
#include "tools/common/workers.h"
#include "tools/rtufleet/device_ids.h"
#include "tools/rtufleet/profile/footprint.h"
#include "tools/rtufleet/profile/gateway.h"
#include "tools/rtufleet/profile/load_profile.h"
#include "tools/rtufleet/shard.h"
#include "tools/rtufleet/sources.h"

namespace rtusim::fleet {

namespace {

// The help text of --tls-key-passphrase-file spells this name out itself, so a change here has to
// be made there too.
constexpr const char* passphrase_variable = "RTUFLEET_TLS_KEY_PASSPHRASE";

// Gives back the exit status as well as printing, so that a check in read_settings can end with
// "return refuse(...)".
int refuse(const std::string& why) {
  std::fprintf(stderr, "rtufleet: %s\n", why.c_str());
  return usage_error;
}

// The codes of a file: one line for all devices, or line k for device k.
std::string read_code_file(const std::string& path, const fleet_settings& settings,
                           std::vector<std::string>& codes) {
  const tools::input_text file = tools::read_input_file(path, tools::data_file_limit);
  if (!file.error.empty()) return path + ": " + file.error;
  std::istringstream lines(file.text);
  for (std::string line; std::getline(lines, line);) {
    // getline leaves the '\r' of a file with CRLF line ends, which would otherwise become part of
    // the code. Blank lines are kept, as dropping one would shift the codes of the devices after
    // it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    codes.push_back(line);
  }
  if (codes.empty()) return "the code file " + path + " is empty";
  const long last = settings.first + settings.devices - 1;
  if (codes.size() > 1 && static_cast<long>(codes.size()) < last) {
    return "the code file " + path + " has " + std::to_string(codes.size()) +
           " lines, but device " + std::to_string(last) + " needs line " + std::to_string(last);
  }
  return "";
}

// --tls and its files, over each of a profile's gateways key by key; the passphrase of the key.
std::string read_tls(bool on, const profile::tls_settings& given,
                     const std::string& passphrase_file, fleet_settings& settings) {
  // Lays the command line over one gateway's TLS. --tls creates the settings where there are none;
  // without it, a gateway that has none stays in plain TCP. Only fields with a text replace the
  // gateway's: a profile with ca and cert, run with --tls-ca alone, keeps its cert.
  const auto over = [on, &given](std::optional<profile::tls_settings>& tls) {
    if (on && !tls) tls.emplace();
    if (!tls) return;
    // A new text field of tls_settings has to be added to this list, and to the test of
    // files_given below, or its option has no effect and is not reported when TLS is off.
    for (auto field : {&profile::tls_settings::ca, &profile::tls_settings::cert,
                       &profile::tls_settings::key, &profile::tls_settings::server_name}) {
      if (!(given.*field).empty()) (*tls).*field = given.*field;
    }
  };
  bool any = false;
  bool listens = false;  // some device with TLS is in server mode
  // Has to run after over on the same gateway, as --tls may just have turned its TLS on. A gateway
  // without a mode of its own takes the fleet's, so settings.mode must be set by now.
  const auto note = [&](const std::optional<profile::tls_settings>& tls,
                        std::optional<profile::work_mode> mode) {
    any = any || tls.has_value();
    listens = listens || (tls && mode.value_or(settings.mode) == profile::work_mode::server);
  };
  // With a profile, settings.tls is left alone, as tls_of does not look at it then. Each range
  // holds a whole gateway of its own, so changing the base alone would not reach the range's
  // devices.
  if (settings.profile) {
    over(settings.profile->base.gateway.tls);
    note(settings.profile->base.gateway.tls, settings.profile->base.gateway.mode);
    for (profile::device_range& range : settings.profile->ranges) {
      over(range.profile.gateway.tls);
      note(range.profile.gateway.tls, range.profile.gateway.mode);
    }
  } else {
    over(settings.tls);
    note(settings.tls, std::nullopt);
  }
  // A device in server mode listens for a master in plain TCP: TLS is the dialling device's.
  if (listens)
    return "TLS is for devices in client mode; a device in server mode listens in plain TCP";
  const bool files_given = !given.ca.empty() || !given.cert.empty() || !given.key.empty() ||
                           !given.server_name.empty() || !passphrase_file.empty();
  // Asked only now that every gateway has been noted: --tls-ca without --tls is accepted when the
  // base or one range of the profile has tls.
  if (files_given && !any) {
    return "the --tls- options go with --tls (or tls in the profile's gateway)";
  }
  // Comes last, so a run refused for its TLS options does not get as far as reading the
  // passphrase. What read_secret returns is passed on as this function's own result.
  return tools::read_secret(passphrase_file, "--tls-key-passphrase-file", passphrase_variable,
                            settings.tls_key_passphrase);
}

// The command line's servers: --server, or --host and --port.
std::string read_servers(const std::vector<std::string>& texts, const std::string& policy,
                         bool host_given, fleet_settings& settings) {
  // The option's check lets through only the two names, so whatever is not "all" is failover.
  settings.servers.policy = policy == "all" ? server_policy::all : server_policy::failover;
  settings.servers.servers.clear();
  if (texts.empty()) {
    // Without --server the plan still gets one server, so its list is not empty: after_connect
    // then sees fewer than two and never moves on.
    settings.servers.servers = {{settings.host, settings.port}};
    return "";
  }
  // The caller passes whether --host or --port was typed; their values cannot tell, since both
  // variables can hold a default.
  if (host_given) return "give --server or --host and --port, not both";
  if (texts.size() > most_servers) {
    return "at most " + std::to_string(most_servers) + " --server addresses";
  }
  for (const std::string& text : texts) {
    server_address address;
    if (const std::string why = read_server_address(text, address); !why.empty()) {
      return "--server " + text + ": " + why;
    }
    settings.servers.servers.push_back(std::move(address));
  }
  return "";
}

// Every device's servers, a profile's keys over the command line's, each given its place in the
// run's list.
void place_run_servers(fleet_settings& settings) {
  // The places in each plan are indices into this list, so list and places are rebuilt together.
  // The command line's servers go in first: with A and B there and a range that names B and C, the
  // list becomes A, B, C and the range's places are 1 and 2.
  settings.run_servers.clear();
  place_servers(settings.servers, settings.run_servers);
  if (!settings.profile) return;
  const auto resolve = [&settings](profile::gateway_settings& g) {
    // Built afresh from the command line's plan and the profile's keys, so settings.servers has to
    // be complete by now. A gateway that names no servers of its own gets the command line's, with
    // the same places.
    g.servers = plan_over(settings.servers, g.server_keys);
    place_servers(g.servers, settings.run_servers);
  };
  resolve(settings.profile->base.gateway);
  for (profile::device_range& range : settings.profile->ranges) resolve(range.profile.gateway);
}

// A listen address with no range of its own is the fleet's first device's: a shard's devices
// start later, and listen where a single process would have them.
void anchor_listen_addresses(fleet_settings& settings, long fleet_first) {
  // After this settings.listen holds a value even in client mode, with --host and --port standing
  // in when --listen was not given.
  if (!settings.listen) settings.listen = profile::listen_address{settings.host, settings.port};
  const auto anchor = [fleet_first](std::optional<profile::listen_address>& listen) {
    // A first of 0 means that no range set it. With a fleet from device 1 and port 5020, a shard
    // that starts at device 51 gets first 1, so device 51 listens on 5020 + 50 = 5070; measured
    // from the shard's own start it would take 5020, the port of device 1.
    if (listen && listen->first == 0) listen->first = fleet_first;
  };
  anchor(settings.listen);
  if (!settings.profile) return;
  anchor(settings.profile->base.gateway.listen);
  for (profile::device_range& range : settings.profile->ranges) {
    anchor(range.profile.gateway.listen);
  }
}

}  // namespace

// Null means plain TCP. The pointer leads into settings, so it holds only while settings lives and
// its TLS and profile are not replaced. With a profile the fleet-wide settings.tls is not asked,
// because read_tls has already merged the options into each gateway.
const profile::tls_settings* tls_of(const fleet_settings& settings, long number) {
  if (!settings.profile) return settings.tls ? &*settings.tls : nullptr;
  const auto& tls = profile::profile_of(*settings.profile, number).gateway.tls;
  return tls ? &*tls : nullptr;
}

// The gateway's own mode wins over --mode, so one fleet can hold devices of both modes. Anything
// that depends on the mode should ask here rather than read settings.mode.
profile::work_mode mode_of(const fleet_settings& settings, long number) {
  const profile::gateway_settings* gateway =
      settings.profile ? &profile::profile_of(*settings.profile, number).gateway : nullptr;
  return gateway && gateway->mode ? *gateway->mode : settings.mode;
}

// In server mode the plan's policy has no say and the count is one, for the master's link. In
// client mode, three servers give three links with the policy all, and one with failover, where
// the device uses them in turn.
std::size_t links_of(const fleet_settings& settings, long number) {
  const server_plan& plan = settings.servers_of(number);
  if (mode_of(settings, number) == profile::work_mode::server) return 1;
  return plan.policy == server_policy::all ? plan.servers.size() : 1;
}

// A device in server mode needs its listening socket besides the master's link, so 2; one in
// client mode needs as many as it has links.
long descriptors_of(const fleet_settings& settings, long number) {
  const bool listens = mode_of(settings, number) == profile::work_mode::server;
  return static_cast<long>(links_of(settings, number)) + (listens ? 1 : 0);
}

// Resolves mode, framing and listen address, a profile's value over the fleet's. It does not fail
// outright: a listen address that cannot be had is told in listen_error, which the caller has to
// look at before using host and port. The listen part is worked out for client devices too, where
// read_settings does not look at the error.
device_link device_link_of(const fleet_settings& settings, long number) {
  const profile::gateway_settings* gateway =
      settings.profile ? &profile::profile_of(*settings.profile, number).gateway : nullptr;
  device_link link;
  link.mode = mode_of(settings, number);
  link.framing = gateway && gateway->framing ? *gateway->framing : settings.framing;
  const profile::listen_address base =
      gateway && gateway->listen
          ? *gateway->listen
          : settings.listen.value_or(profile::listen_address{settings.host, settings.port});
  // How far the device is from the one that listens on the base address itself. The second choice
  // serves a base that has no first, which anchor_listen_addresses otherwise fills in.
  const long offset = number - (base.first > 0 ? base.first : settings.first);
  const profile::listen_stepping step =
      gateway && gateway->listen_step ? *gateway->listen_step : settings.listen_step;
  // Hides the file's own refuse within this function: it prints nothing and puts the text, after
  // the device's number, in the link.
  const auto refuse = [&link, number](const std::string& why) {
    link.listen_error.append("device ").append(std::to_string(number)).append(why);
  };
  link.listen_host = base.host;
  link.listen_port = base.port;
  if (step == profile::listen_stepping::port) {
    // The sum is stored before it is checked, so the message can name the port: base 65530 and
    // offset 9 give 65539, which is refused.
    link.listen_port += offset;
    if (link.listen_port < 1 || link.listen_port > 65535) {
      refuse(" would listen on port " + std::to_string(link.listen_port) +
             ", past 65535: choose a lower base port (--listen) or fewer devices");
    }
    return link;
  }
  // Each device on an address of its own, all on one port, as gateways on a network are.
  const auto address = tools::read_ip_address(base.host);
  // Empty in two cases, which the branches below tell apart: the host is a name, which has no next
  // address, or the step runs past the last address of its family.
  const auto stepped =
      address ? tools::address_after(*address, static_cast<std::uint64_t>(offset)) : std::nullopt;
  if (!address) {
    // Picks the text that names the place where the stepping was set, as a user who never typed
    // --listen-step has to look in the profile.
    const bool from_profile = gateway && gateway->listen_step;
    refuse(std::string(from_profile ? ": its profile's listen_step = \"address\""
                                    : ": --listen-step address")
               .append(" needs a numeric listen address, not the name ")
               .append(base.host));
  } else if (!stepped) {
    const std::string last =
        address->is_v4() ? "255.255.255.255" : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    refuse(" would listen on an address past " + last +
           ": choose a lower base address (--listen) or fewer devices");
  } else {
    link.listen_host = stepped->to_string();
  }
  return link;
}

namespace {

// Whether a device of the run sends its code: a client logs in with it, and a gateway in server
// mode sends none unless its profile sets a registration (which may carry {auth}).
bool any_device_sends_a_code(const fleet_settings& settings) {
  // Takes a null gateway for a fleet without a profile, where the fleet's mode alone decides and a
  // server-mode fleet needs no code.
  auto sends = [&settings](const profile::gateway_settings* gateway) {
    const auto mode = gateway && gateway->mode ? *gateway->mode : settings.mode;
    return mode == profile::work_mode::client || (gateway && gateway->registration);
  };
  if (!settings.profile) return sends(nullptr);
  return sends(&settings.profile->base.gateway) ||
         std::any_of(
             settings.profile->ranges.begin(), settings.profile->ranges.end(),
             [&sends](const profile::device_range& r) { return sends(&r.profile.gateway); });
}

}  // namespace

// Empty means the settings are complete and the run can go on; a number is the exit status to end
// with at once, and settings may then be half filled. Options write straight into settings, whose
// values on entry are the defaults that the help shows.
std::optional<int> read_settings(int argc, char** argv, fleet_settings& settings) {
  CLI::App app{
      "rtufleet: many Modbus RTU field devices from one process. Each dials out to the server, "
      "logs in with *ID#CODE#PARSER* and answers read requests as rtusim does.\n"
      "rtufleet merge FILE...: the summary of several --summary-json files together."};
  // The option itself is kept, as only its count tells a --host that was typed from the default,
  // which read_servers needs to refuse it beside --server.
  auto* host_option = app.add_option("--host", settings.host,
                                     "server address (IPv4, or IPv6 as ::1 or [::1]) or name")
                          ->capture_default_str();
  auto* port_option = app.add_option("--port", settings.port, "server port")
                          ->capture_default_str()
                          ->check(CLI::Range(1, 65535));
  std::vector<std::string> server_texts;
  app.add_option("--server", server_texts,
                 "a server, HOST:PORT; repeat it for backups, the first the primary (in place of "
                 "--host and --port)");
  std::string policy = "failover";
  app.add_option("--server-policy", policy,
                 "with several servers: failover (one at a time, the next after --failover-after "
                 "failed connects) or all (one link to each at once)")
      ->capture_default_str()
      ->check(CLI::IsMember({"failover", "all"}));
  app.add_option("--failover-after", settings.servers.failover_after,
                 "failed connects in a row before a failover device dials its next server")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--failback-s", settings.servers.failback_s,
                 "seconds away from the first server before a failover device dials it again")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  // At least 1 here, yet settings.devices can still become 0 below, when a shard is left without
  // any.
  app.add_option("--devices", settings.devices, "devices to play")
      ->capture_default_str()
      ->check(CLI::Range(1L, 1000000L));
  app.add_option("--first", settings.first,
                 "number of the first device, so several processes can play one fleet")
      ->capture_default_str()
      ->check(CLI::Range(1L, 1000000000L));
  // Optional, so that narrow_to_shard can tell an option not given from one given as 0.
  std::optional<std::string> shard_option;
  std::optional<long> shards_option;
  app.add_option("--shard", shard_option,
                 "play shard I of N (I from 0) of the --devices: ceil(devices/N) from device "
                 "I*ceil(devices/N)+1 on, with a part of --connect-rate");
  app.add_option("--shards", shards_option,
                 "the same, with I from the environment variable JOB_COMPLETION_INDEX");
  app.add_option("--id", settings.id_format, "device ids: {n} is the number, {n:05} zero-padded")
      ->capture_default_str();
  app.add_option("--parser", settings.parser, "parser name, the login's third field")
      ->capture_default_str();
  std::string code_file;
  std::string code;
  app.add_option("--auth-file", code_file,
                 "file of codes: one line for all devices, or line k for device k");
  // Kept for its count: an --auth with an empty text still counts as a way of giving the code.
  auto* code_option =
      app.add_option("--auth", code,
                     "one code for all devices (other users can read it through ps while "
                     "rtufleet starts; prefer --auth-file or RTUFLEET_AUTH)");
  app.add_option("--connect-rate", settings.connect_rate,
                 "new connections per second, spread evenly (0: as fast as possible)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 10000000.0));
  app.add_option("--connect-timeout-ms", settings.connect_limit_ms, "how long a connect may take")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));
  app.add_option("--reconnect-min-ms", settings.reconnect_min_ms,
                 "first backoff before a reconnect; it doubles with each failure until a login "
                 "is accepted (a first request, or 2 s online)")
      ->capture_default_str()
      ->check(CLI::Range(0, 86400000));
  app.add_option("--reconnect-max-ms", settings.reconnect_max_ms, "longest backoff")
      ->capture_default_str()
      ->check(CLI::Range(0, 86400000));
  bool no_reconnect = false;
  app.add_flag("--no-reconnect", no_reconnect, "a device whose link ends stays ended, as rtusim");
  std::string sources;
  app.add_option(
      "--source", sources,
      "local addresses to spread the devices over: 127.0.0.2-127.0.0.9, fd00::1-fd00::10 "
      "or a,b,c, all IPv4 or all IPv6");
  app.add_option("--seed", settings.seed,
                 "seed of every device's values (with its number); without it, the clock");
  app.add_option("--duration", settings.duration_s, "seconds to run; without it, until a signal")
      ->check(CLI::PositiveNumber);
  app.add_option("--heartbeat-s", settings.heartbeat_s, "seconds of silence before a heartbeat")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  app.add_option("--threads", settings.threads, "event loops (default: one per core)")
      ->check(CLI::Range(1, 1024));
  app.add_flag("--trace", settings.trace,
               "print every device's trace as rtusim does, each line after the device's id");
  app.add_flag("--status", settings.status,
               "show the status line even when standard error is not a terminal");
  app.add_option("--summary-json", settings.summary_json,
                 "also write the summary as JSON here (-: standard output)");
  std::string profile_file;
  app.add_option("--profile", profile_file,
                 "a device profile (TOML): register maps, value models, writes, gateway settings");
  // Kept as texts because they are applied twice: to the fleet's faults, and again over those of a
  // profile once it is loaded.
  std::vector<std::string> fault_texts;
  app.add_option("--fault", fault_texts,
                 "faults every device makes, key=value,...: drop=0.01,delay=200ms~50ms,crc=0.001 "
                 "(the README lists the keys); over a profile's [faults], key by key");
  std::vector<std::string> event_texts;
  app.add_option("--fault-at", event_texts,
                 "a fleet event, T:ACTION or T:SHARE%:ACTION: 60s:reset, 30s:10%:silent=30s");
  bool tls = false;
  profile::tls_settings tls_given;
  std::string passphrase_file;
  app.add_flag("--tls", tls,
               "TLS on every device's link, the server verified (its certificate, its name)");
  app.add_option("--tls-ca", tls_given.ca,
                 "PEM file of the CAs that vouch for the server (default: the system's store)");
  app.add_option("--tls-cert", tls_given.cert,
                 "PEM certificate (chain) the devices show, for mutual TLS (default: none)");
  app.add_option("--tls-key", tls_given.key, "PEM private key of --tls-cert");
  app.add_option("--tls-key-passphrase-file", passphrase_file,
                 "file whose first line is the key's passphrase (or RTUFLEET_TLS_KEY_PASSPHRASE)");
  app.add_option("--tls-server-name", tls_given.server_name,
                 "name the server's certificate must carry, sent as SNI (default: --host)");
  std::string metrics;
  tools::add_observing_options(app, settings.transcript, metrics);
  std::string workers;
  app.add_option("--workers", workers,
                 "play the fleet in N worker processes (auto: as many as the open-file limit "
                 "requires), each a shard with its own source addresses; one status line, "
                 "summary and /metrics for all");
  // An empty group keeps the option out of the help.
  app.add_flag("--worker", settings.worker)->group("");  // the parent's own
  tools::add_report_option(app, settings.report);
  std::string mode = "client";
  app.add_option("--mode", mode,
                 "client: each device dials out to --host/--port and logs in; server: each "
                 "device listens and a Modbus master connects to it (no login nor heartbeat "
                 "unless a profile sets one)")
      ->check(CLI::IsMember({"client", "server"}))
      ->capture_default_str();
  std::string listen;
  app.add_option("--listen", listen,
                 "server mode: HOST:PORT where the first device listens, device k on PORT + k - "
                 "first (default: --host and --port)");
  std::string listen_step = "port";
  app.add_option("--listen-step", listen_step,
                 "server mode: port: device k listens on PORT + k - first; address: on the "
                 "address HOST + k - first (HOST numeric, IPv4 or IPv6), all on PORT")
      ->check(CLI::IsMember({"port", "address"}))
      ->capture_default_str();
  std::string framing = "rtu";
  app.add_option("--framing", framing,
                 "rtu: requests and answers as RTU frames with their CRC; tcp: as Modbus TCP "
                 "(MBAP header, no CRC)")
      ->check(CLI::IsMember({"rtu", "tcp"}))
      ->capture_default_str();
  tools::add_version_option(app, "rtufleet");

  app.footer(
      "The authentication code comes from --auth-file, the environment variable RTUFLEET_AUTH, "
      "or --auth: one of them. It is never printed. Exit status: 0 when every device logged in "
      "at least once (a shard left without devices too), 1 when one never did or an output "
      "could not be written, 2 for a bad option (nothing connects), 3 when a worker process "
      "died (its exit status and devices are said). SIGINT or SIGTERM ends the run as "
      "--duration does, the summary written; a second one ends it at once (status 1).");
  // A value here means the run ends now, with that status; otherwise the variables bound above
  // hold their final texts, and everything below relies on that.
  if (const auto stop = tools::parse_command_line(app, argc, argv, usage_error)) return *stop;
  // Has to follow the parse: code holds its own copy by then, while the option's text still stands
  // in argv, which this call is given.
  tools::overwrite_option_values(argc, argv, "--auth");
  settings.shown_settings = tools::shown_settings(app, {"--auth"});
  settings.reconnect = !no_reconnect;
  settings.mode = mode == "server" ? profile::work_mode::server : profile::work_mode::client;
  settings.framing = framing == "tcp" ? link::framing::tcp : link::framing::rtu;
  settings.listen_step =
      listen_step == "address" ? profile::listen_stepping::address : profile::listen_stepping::port;
  // settings.listen stays as it was without the option; anchor_listen_addresses then falls back to
  // host and port.
  if (!listen.empty()) {
    profile::listen_address address;
    if (const std::string why = profile::read_listen_address(listen, address); !why.empty()) {
      return refuse("--listen: " + why);
    }
    settings.listen = address;
  }
  if (const std::string why =
          tools::read_metrics_option(metrics, settings.metrics_host, settings.metrics_port);
      !why.empty()) {
    return refuse(why);
  }

  if (!workers.empty()) {
    if (const std::string why = tools::read_workers_option(workers, settings.workers);
        !why.empty()) {
      return refuse("--workers " + workers + ": " + why);
    }
    // Each worker plays a shard that the parent hands out, so a shard given by the user as well is
    // refused.
    if (shard_option || shards_option) return refuse("--workers makes the shards itself");
    if (settings.transcript) return refuse("--transcript cannot be written by several workers");
  }
  if (const std::string why = id_format_error(settings.id_format); !why.empty()) {
    return refuse("--id " + settings.id_format + ": " + why);
  }
  // Checks the whole fleet before any shard is cut from it: first 999999990 with 11 devices ends
  // at 1000000000 and passes, with 12 it is refused. The ranges of both options keep the sum
  // within a 32-bit long.
  if (settings.first + settings.devices - 1 > 1000000000L) {
    return refuse("device numbers run past 1000000000");
  }
  // Taken before narrow_to_shard, which may move settings.first to the shard's own start; listen
  // addresses are counted from the fleet's.
  const long fleet_first = settings.first;
  if (const std::string why = narrow_to_shard(shard_option, shards_option,
                                              std::getenv("JOB_COMPLETION_INDEX"), settings);
      !why.empty()) {
    return refuse(why);
  }
  // Not an error: the reading goes on and the loops over devices below simply run no times.
  if (settings.devices == 0) {
    std::fputs("rtufleet: this shard has no devices (the fleet has fewer than its shards)\n",
               stderr);
  }
  if (const std::string why = read_servers(
          server_texts, policy, host_option->count() > 0 || port_option->count() > 0, settings);
      !why.empty()) {
    return refuse(why);
  }
  // Checked here because the range check of an option sees one value at a time. Equal values pass,
  // and give a constant backoff.
  if (settings.reconnect_min_ms > settings.reconnect_max_ms) {
    return refuse("--reconnect-min-ms is above --reconnect-max-ms");
  }
  if (!sources.empty()) {
    if (const std::string why = read_sources(sources, settings.sources); !why.empty()) {
      return refuse("--source: " + why);
    }
  }
  // The texts are read in order into the same settings, so a key given twice takes its later
  // value.
  for (const std::string& text : fault_texts) {
    if (const std::string why = read_fault_settings(text, settings.faults); !why.empty()) {
      return refuse("--fault: " + why);
    }
  }
  for (const std::string& text : event_texts) {
    fault_event event;
    if (const std::string why = read_fault_event(text, event); !why.empty()) {
      return refuse("--fault-at: " + why);
    }
    settings.fault_events.push_back(event);
  }
  // The login is *ID#CODE#PARSER*, so either character inside a field would end it early. The
  // codes get the same test at the end.
  if (settings.parser.find_first_of("#*") != std::string::npos) {
    return refuse("--parser: '#' and '*' cannot stand in a login text");
  }
  if (!profile_file.empty()) {
    // Filled and checked apart from settings, which receives the profile only once the faults are
    // merged and its memory fits.
    profile::fleet_profile loaded;
    if (const std::string why = profile::load_fleet_profile(profile_file, loaded); !why.empty()) {
      return refuse(why);
    }
    // --fault comes over a profile's faults key by key, as one --fault text over another.
    for (const std::string& text : fault_texts) {
      // The result is not looked at, as each text has already been read without an error in the
      // loop above.
      read_fault_settings(text, loaded.base.faults);
      for (profile::device_range& range : loaded.ranges)
        read_fault_settings(text, range.profile.faults);
    }
    // A profile's values cost memory per device: a fleet that cannot hold them is refused now
    // rather than ended by the system half way through its connects.
    if (const auto available = platform::available_memory()) {
      // Counts only the devices this process has after narrowing, so a shard is judged by its own
      // share. Where the platform gives no figure, the check is skipped.
      const std::string why =
          profile::state_fit(profile_file, loaded, settings.first, settings.devices, *available);
      if (!why.empty()) return refuse(why);
    }
    settings.profile = std::move(loaded);
  }
  // Needs both the command line's servers and the loaded profile, whose gateways get their plans
  // here.
  place_run_servers(settings);
  // Has to come before the loop below, as device_link_of counts each device's step from the first
  // set here.
  anchor_listen_addresses(settings, fleet_first);
  // Every address and port is checked before any is opened, by the parent of workers too.
  for (long number = settings.first; number < settings.first + settings.devices; ++number) {
    // Devices in client mode do not listen, so a base port too high for their numbers is no reason
    // to refuse the run.
    if (mode_of(settings, number) != profile::work_mode::server) continue;
    if (const device_link link = device_link_of(settings, number); !link.listen_error.empty()) {
      return refuse(link.listen_error);
    }
  }

  // Only after the profile has been moved into settings: read_tls changes the TLS of its gateways
  // in place.
  if (const std::string why = read_tls(tls, tls_given, passphrase_file, settings); !why.empty()) {
    return refuse(why);
  }

  const char* environment_code = std::getenv("RTUFLEET_AUTH");
  // A variable that is set but empty counts as a way too, since only a null pointer means it is
  // not set.
  const int ways = (code_file.empty() ? 0 : 1) + (environment_code != nullptr ? 1 : 0) +
                   (code_option->count() > 0 ? 1 : 0);
  if (ways == 0 && !any_device_sends_a_code(settings)) {
    // One empty code rather than none: whenever this function succeeds, codes holds at least one
    // entry.
    settings.codes = {""};
    return std::nullopt;
  }
  if (ways == 0) {
    return refuse("no authentication code: give --auth-file FILE or RTUFLEET_AUTH (or --auth)");
  }
  // Refused rather than ranked, so a variable left over in the environment cannot quietly win or
  // lose against an option. From here on exactly one way is given.
  if (ways > 1) return refuse("give the authentication code one way only");
  if (!code_file.empty()) {
    // Uses the first device and count left after narrowing, so a shard's file need not reach the
    // devices of later shards.
    if (const std::string why = read_code_file(code_file, settings, settings.codes); !why.empty()) {
      return refuse(why);
    }
  } else if (environment_code != nullptr) {
    settings.codes = {environment_code};
  } else {
    // A warning only: the run goes on with the code.
    std::fputs(
        "rtufleet: warning: a code given with --auth can be read by other users through ps; "
        "prefer --auth-file or RTUFLEET_AUTH\n",
        stderr);
    settings.codes = {code};
  }
  // Tests every line of a code file, also those that belong to no device of this process, so one
  // bad line refuses each shard that reads the file.
  for (const std::string& c : settings.codes) {
    if (c.find_first_of("#*") != std::string::npos) {
      return refuse("an authentication code cannot hold '#' or '*'");
    }
  }
  return std::nullopt;
}

}  // namespace rtusim::fleet
