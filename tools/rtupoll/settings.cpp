#include "tools/rtupoll/settings.h"

#include <CLI/CLI.hpp>

namespace rtusim::rtupoll {

namespace {

constexpr int usage_error = 2;

}  // namespace

std::optional<int> read_settings(int argc, char** argv, poll_settings& settings) {
  CLI::App app{
      "rtupoll: a Modbus RTU data server for rtusim devices. It listens for devices, reads "
      "their login, polls each one with a read request and checks every answer."};
  app.add_option("--host", settings.host, "IPv4 address to listen on")
      ->capture_default_str()
      ->check(CLI::ValidIPV4);
  app.add_option("--port", settings.port, "TCP port to listen on (0: any free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--unit", settings.unit, "unit address of the requests")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));
  app.add_option("--function", settings.function,
                 "function code: 1 coils, 2 discrete inputs, 3 holding, 4 input registers")
      ->capture_default_str()
      ->check(CLI::Range(1, 4));
  app.add_option("--address", settings.address, "starting address")->capture_default_str();
  app.add_option("--count", settings.count, "quantity of coils, inputs or registers to read")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--interval-ms", settings.interval_ms, "pause between an answer and the next poll")
      ->capture_default_str()
      ->check(CLI::Range(0, 86400000));
  auto* polls = app.add_option("--polls", settings.polls, "polls per device, then stop (0: no end)")
                    ->capture_default_str()
                    ->check(CLI::Range(0L, 1000000000L));
  app.add_option("--devices", settings.devices,
                 "with --polls: stop once this many devices have had their polls")
      ->needs(polls)
      ->check(CLI::Range(1, 100000));
  app.add_option("--timeout-ms", settings.timeout_ms, "how long an answer may take")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));
  app.add_option("--login-timeout-ms", settings.login_timeout_ms,
                 "how long a device may take to send its login")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));
  app.add_option("--in-flight", settings.in_flight, "requests kept outstanding per device")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  app.add_option("--auth", settings.auth,
                 "accept only devices that log in with this authentication code");
  app.add_flag("--quiet", settings.quiet, "print the summary only");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return usage_error;
  }
  return std::nullopt;
}

}  // namespace rtusim::rtupoll
