/*
 * Turns the command line, the environment and the files they name into one poll_settings. Parsing
 * fills most fields directly through their bindings; the values that need a further reading
 * (framing, thresholds, metrics, workers, the code) land in locals first and are converted or
 * checked afterwards. The checks that span several options come after the parse, since they need
 * to know which options were given. The first problem ends the reading with a message and
 * usage_error, and settings may then be only partly filled, so a caller uses it only when nothing
 * is returned.
 */
#include "tools/rtupoll/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "modbus/functions.h"
#include "tools/common/command_line.h"
#include "tools/common/input_file.h"
#include "tools/common/ip_address.h"
#include "tools/common/secret_arguments.h"
#include "tools/common/workers.h"

namespace rtusim::rtupoll {

namespace {

// Returns the status rather than exiting, so that a check in read_settings can print its reason
// and leave in one statement: the int converts to the optional that read_settings returns.
int refuse(const std::string& why) {
  std::fprintf(stderr, "rtupoll: %s\n", why.c_str());
  return usage_error;
}

// The code of a file: its first line, without the line end.
std::string read_code_file(const std::string& path, std::string& code) {
  // The size limit applies to the whole file, although only its first line is used.
  const tools::input_text file = tools::read_input_file(path, tools::code_file_limit);
  if (!file.error.empty()) return path + ": " + file.error;
  if (file.text.empty()) return "the code file " + path + " is empty";
  // Without a line end, find gives npos and substr then takes the whole text, so a file holding
  // just the code works too.
  code = file.text.substr(0, file.text.find('\n'));
  // A file with CRLF line ends would otherwise leave the carriage return in the code: from
  // "abc\r\nxyz" the line above takes "abc\r", and this makes it "abc". Only one is removed;
  // spaces stay part of the code.
  if (!code.empty() && code.back() == '\r') code.pop_back();
  return "";
}

}  // namespace

std::optional<int> read_settings(int argc, char** argv, poll_settings& settings) {
  CLI::App app{
      "rtupoll: a Modbus RTU data server for rtusim devices. It listens for devices, reads "
      "their login, polls each one with a read request and checks every answer.\n"
      "rtupoll merge FILE...: the summary of several --summary-json files together."};
  app.add_option("--host", settings.host, "address to listen on: IPv4, or IPv6 as ::1 or [::1]")
      ->capture_default_str()
      ->check(
          [](const std::string& host) {
            return tools::read_ip_address(host) ? "" : "not an IPv4 or IPv6 address: " + host;
          },
          "IP address");
  app.add_option("--port", settings.port, "TCP port to listen on (0: any free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_flag("--reuse-port", settings.reuse_port,
               "let other rtupolls listen on the same port; the system spreads the devices");
  // The pointers of this and the other five request options are kept because --plan excludes them:
  // their count() tells later whether the user gave them, which the values in settings cannot tell
  // from the defaults.
  auto* unit = app.add_option("--unit", settings.unit, "unit address of the requests")
                   ->capture_default_str()
                   ->check(CLI::Range(0, 255));
  auto* function_option =
      app.add_option(
             "--function", settings.function,
             "function code: 1 coils, 2 discrete inputs, 3 holding, 4 input registers; with "
             "--write, 5 one coil, 6 one register, 15 coils, 16 registers")
          ->capture_default_str()
          ->check(CLI::IsMember({1, 2, 3, 4, 5, 6, 15, 16}));
  auto* write =
      app.add_option("--write", settings.write_values,
                     "values each poll writes from --address (a write function; coils as 0 or 1)")
          ->delimiter(',');
  // No range check is needed here: the target is 16 bits wide, and CLI11 refuses a number that
  // does not fit it, such as 70000.
  auto* address =
      app.add_option("--address", settings.address, "starting address")->capture_default_str();
  auto* count =
      app.add_option("--count", settings.count, "quantity of coils, inputs or registers to read")
          ->capture_default_str()
          ->check(CLI::Range(1, 65535));
  auto* interval =
      app.add_option("--interval-ms", settings.interval_ms,
                     "time between one device's polls. Its first poll falls at a uniform random "
                     "place in the interval after its login (from --seed), and each later one an "
                     "interval after the one before was due, whenever that was answered: devices "
                     "that log in together are polled spread over the interval, not in a wave "
                     "(0: each poll at once on the answer before)")
          ->capture_default_str()
          ->check(CLI::Range(0, 86400000));
  // The option is phrased the opposite way round from the setting, so it is read into a local and
  // inverted once the parse is done.
  bool poll_at_login = false;
  app.add_flag("--poll-at-login", poll_at_login,
               "send each device's first poll with its login instead (a wave of logins then "
               "comes back as a wave of polls)");
  app.add_option("--seed", settings.seed,
                 "seed of the first polls' places in the interval; without it, the clock");
  app.add_option("--plan", settings.plan_file,
                 "a poll plan (TOML): the requests each device gets, each at its own interval, in "
                 "place of --unit, --function, --write, --address, --count and --interval-ms");
  app.add_option("--duration", settings.duration_s,
                 "seconds to run, then stop as at the first SIGINT; without it, until a signal")
      ->check(CLI::PositiveNumber);
  // Collected as plain texts and interpreted only after the parse. Each --threshold takes exactly
  // one value, so that it does not swallow the argument after it, and the policy keeps every
  // occurrence instead of refusing a repeated option.
  std::vector<std::string> threshold_texts;
  app.add_option("--threshold", threshold_texts,
                 "a bound the run must keep, repeatable: p50, p90, p99 or max (round trips) with "
                 "<, <=, > or >= and a time in us, ms or s, or errors or good (per request sent) "
                 "with a percentage: p99<50ms, errors<0.1%, good>=99.9%; they then decide the "
                 "exit status")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* polls =
      app.add_option("--polls", settings.polls,
                     "polls per device (0: no end); without --devices rtupoll goes on listening")
          ->capture_default_str()
          ->check(CLI::Range(0L, 1000000000L));
  app.add_option("--devices", settings.devices,
                 "with --polls: stop once this many devices have had their polls")
      ->needs(polls)
      ->check(CLI::Range(1, 1000000));
  app.add_option("--timeout-ms", settings.timeout_ms,
                 "how long an answer may take; one that comes later (before the next poll is "
                 "due) counts as late")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));
  app.add_option("--login-timeout-ms", settings.login_timeout_ms,
                 "how long a device may take to send its login")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));
  app.add_option("--in-flight", settings.in_flight, "requests kept outstanding per device")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  std::string framing = "rtu";
  app.add_option("--framing", framing,
                 "rtu: requests and answers as RTU frames with their CRC; tcp: as Modbus TCP "
                 "(MBAP header, no CRC), each answer matched to its request by transaction id")
      ->check(CLI::IsMember({"rtu", "tcp"}))
      ->capture_default_str();
  app.add_option("--drop-after", settings.drop_after,
                 "close a device after this many unanswered polls in a row (0: never)")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000000));
  app.add_option("--max-devices", settings.max_devices,
                 "connections held at most; the next ones are closed at once (0: as many as the "
                 "open-file limit allows)")
      ->capture_default_str()
      ->check(CLI::Range(0L, 10000000L));
  app.add_option("--threads", settings.threads, "event loops, each serving its own devices")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  // Neither local reaches settings.auth until the end, where the file, the option and the
  // environment variable are weighed against each other.
  std::string code_file;
  std::string code;
  app.add_option("--auth-file", code_file,
                 "accept only devices that log in with the code on this file's first line");
  auto* code_option =
      app.add_option("--auth", code,
                     "accept only devices that log in with this code (other users can read it "
                     "through ps while rtupoll starts; prefer --auth-file or RTUPOLL_AUTH)");
  app.add_option("--summary-json", settings.summary_json,
                 "also write the figures here as JSON, for rtupoll merge (-: standard output)");
  app.add_option("--log-buffer-kb", settings.log_buffer_kb,
                 "log waiting for a slow reader at most; beyond it lines are dropped and counted")
      ->capture_default_str()
      ->check(CLI::Range(1L, 1048576L));
  app.add_flag("--quiet", settings.quiet, "print the summary only");
  app.add_option("--tls-cert", settings.tls_cert,
                 "PEM certificate (chain) to serve TLS with, on every link (default: plain TCP)");
  app.add_option("--tls-key", settings.tls_key, "PEM private key of --tls-cert");
  std::string passphrase_file;
  app.add_option("--tls-key-passphrase-file", passphrase_file,
                 "file whose first line is the key's passphrase (or RTUPOLL_TLS_KEY_PASSPHRASE)");
  app.add_option("--tls-client-ca", settings.tls_client_ca,
                 "PEM file of the CAs that vouch for the devices: each must show a certificate "
                 "(default: none asked for)");
  std::string metrics;
  tools::add_observing_options(app, settings.transcript, metrics);
  std::string workers;
  app.add_option("--workers", workers,
                 "serve the port from N worker processes sharing it (auto: as many as the "
                 "open-file limit requires for --max-devices connections, or for 1000000 "
                 "without it); one summary and /metrics for all");
  app.add_flag("--worker", settings.worker)->group("");  // the parent's own
  tools::add_report_option(app, settings.report);
  tools::add_version_option(app, "rtupoll");
  app.footer(
      "Environment: RTUPOLL_AUTH, the code to accept (as --auth-file, and unlike --auth not shown "
      "to other users); RTUPOLL_TLS_KEY_PASSPHRASE, the passphrase of --tls-key. With TLS, "
      "--login-timeout-ms bounds the handshake too. Exit status: 0 when every poll was answered "
      "well and in time, 1 otherwise, 2 for a bad option or a port it cannot listen on, 3 when a "
      "worker process died (its exit status is said).");

  // Nothing below runs after --help or a bad value. From here on, the bound fields and locals hold
  // what the user gave or the defaults.
  if (const auto stop = tools::parse_command_line(app, argc, argv, usage_error)) return *stop;
  settings.framing = framing == "tcp" ? link::framing::tcp : link::framing::rtu;
  // Has to follow the parse, which reads argv; the local code keeps its own copy. Whoever needs
  // the code later must take it from settings.auth, as run_poll_workers does, and not from argv.
  tools::overwrite_option_values(argc, argv, "--auth");
  settings.spread_first_poll = !poll_at_login;
  // True when exactly one of the two is missing; both or neither passes.
  if (settings.tls_cert.empty() != settings.tls_key.empty()) {
    return refuse("--tls-cert and --tls-key go together");
  }
  // The pair is known to be complete or absent by now, so testing the certificate alone tells
  // whether TLS is on.
  if (settings.tls_cert.empty() && (!settings.tls_client_ca.empty() || !passphrase_file.empty())) {
    return refuse("--tls-client-ca and --tls-key-passphrase-file go with --tls-cert");
  }
  if (const std::string why =
          tools::read_secret(passphrase_file, "--tls-key-passphrase-file",
                             "RTUPOLL_TLS_KEY_PASSPHRASE", settings.tls_key_passphrase);
      !why.empty()) {
    return refuse(why);
  }
  // Taken after the parse, so that it can show the values in use, and with --auth left out, as
  // these settings go into the JSON summary, the report and the dashboard. The plan branch below
  // still removes entries from it.
  settings.shown_settings = tools::shown_settings(app, {"--auth"});
  if (const std::string why =
          tools::read_metrics_option(metrics, settings.metrics_host, settings.metrics_port);
      !why.empty()) {
    return refuse(why);
  }

  // Without the option, settings.workers keeps its -1, which is distinct from the 0 that stands
  // for auto.
  if (!workers.empty()) {
    if (const std::string why = tools::read_workers_option(workers, settings.workers);
        !why.empty()) {
      return refuse("--workers " + workers + ": " + why);
    }
    // A worker sees only its own share of the connections, so none of them could tell when the
    // wanted number is reached across the whole port.
    if (settings.devices > 0) {
      return refuse("--devices counts the devices of one process: not with --workers");
    }
    if (settings.transcript) return refuse("--transcript cannot be written by several workers");
  }
  // Each threshold is parsed straight into a new element. A text that fails leaves that element
  // behind, which does no harm because the function returns at once and the settings are not used.
  for (const std::string& text : threshold_texts) {
    if (const std::string why = read_threshold(text, settings.thresholds.emplace_back());
        !why.empty()) {
      return refuse(why);
    }
  }
  if (settings.plan_file) {
    // Judged by whether an option was given, not by its value: --unit 1 beside --plan is refused
    // although 1 is also the default.
    for (const CLI::Option* one : {unit, function_option, write, address, count, interval}) {
      if (one->count() > 0) {
        return refuse(one->get_name() +
                      " goes without --plan: a plan gives each step its unit, function, address, "
                      "quantity or values, and interval");
      }
    }
    // Fills settings.steps. The single-request fields keep their defaults.
    if (const std::string why = read_poll_plan(*settings.plan_file, settings.steps); !why.empty()) {
      return refuse("--plan: " + why);
    }
    // The plan's steps say what each request is; the defaults they replace would mislead.
    for (const CLI::Option* one : {unit, function_option, write, address, count, interval}) {
      settings.shown_settings.erase(one->get_name());
    }
  }

  // The pointer is dereferenced unchecked, which relies on function_of knowing each code that the
  // check on --function admits; a code added to that list must be known there too. With a plan,
  // function is still the default 3, a read without values, so the checks below pass.
  const modbus::function_info& function =
      *modbus::function_of(static_cast<std::uint8_t>(settings.function));
  const bool writes = function.access == modbus::function_access::write;
  const std::size_t values = settings.write_values.size();
  // Refuses both mismatches: --function 3 --write 5 compares false with true, and --function 16
  // without --write compares true with false.
  if (writes != (values > 0)) {
    return refuse("--write goes with the write functions 5, 6, 15 and 16, and they with it");
  }
  if (writes) {
    const std::size_t most = function.max_quantity;
    if (values > most) {
      return refuse("--write: function " + std::to_string(settings.function) + " writes " +
                    std::to_string(most) + " value(s) at most");
    }
    // The quantity of a write follows from its values, so --function 16 --write 10,20,30 gives a
    // count of 3, replacing the default or a --count given beside it. The cast comes after the
    // bound above, which keeps the number within what the function allows.
    settings.count = static_cast<std::uint16_t>(values);
  }

  const char* environment_code = std::getenv("RTUPOLL_AUTH");
  // RTUPOLL_AUTH counts as soon as it is set, so having it in the environment while passing
  // --auth-file makes 2 and is refused, rather than one silently winning. A worker process still
  // passes: run_poll_workers strips --auth from its arguments and hands the code over in the
  // environment.
  const int ways = (code_file.empty() ? 0 : 1) + (environment_code != nullptr ? 1 : 0) +
                   (code_option->count() > 0 ? 1 : 0);
  if (ways > 1) return refuse("give the authentication code one way only");
  if (!code_file.empty()) {
    std::string from_file;
    if (const std::string why = read_code_file(code_file, from_file); !why.empty()) {
      return refuse(why);
    }
    settings.auth = from_file;
  } else if (environment_code != nullptr) {
    settings.auth = environment_code;
  } else if (code_option->count() > 0) {
    // Comes only once the other checks have passed. Workers get the code through RTUPOLL_AUTH and
    // take the branch above, so they do not repeat the warning.
    std::fputs(
        "rtupoll: warning: a code given with --auth can be read by other users through ps; "
        "prefer --auth-file or RTUPOLL_AUTH\n",
        stderr);
    settings.auth = code;
  }
  // No status means that the program goes on with these settings.
  return std::nullopt;
}

}  // namespace rtusim::rtupoll
