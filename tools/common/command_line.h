#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/http_server.h"
#include "tools/common/version.h"

namespace rtusim::tools {

// --version, which prints the program's name and the project's version.
inline void add_version_option(CLI::App& app, std::string_view program) {
  app.set_version_flag("--version", std::string(program) + " " + std::string(project_version()),
                       "print the program's name and version, and exit");
}

// Reads the command line into app's options. Returns the exit status when the program is to stop
// at once: 0 after --help or --version (the text printed), usage_status after a bad option (the
// message printed); nothing when the options are good.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv,
                                             int usage_status) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return usage_status;
  }
  return std::nullopt;
}

// The options by which rtupoll and rtufleet are watched: --transcript FILE, and --metrics
// HOST:PORT, whose text is kept in metrics_text for read_metrics_option once the command line is
// parsed.
inline void add_observing_options(CLI::App& app, std::optional<std::string>& transcript,
                                  std::string& metrics_text) {
  app.add_option("--transcript", transcript,
                 "write every event (connect, login, request, answer, ...) here, a JSON line each "
                 "(-: standard output)");
  app.add_option("--metrics", metrics_text,
                 "serve Prometheus figures at http://HOST:PORT/metrics, and the run's live "
                 "dashboard at / (HOST: 127.0.0.1 if left out)");
}

// --report FILE.html: the run's report, written at its end (-: standard output).
inline void add_report_option(CLI::App& app, std::optional<std::string>& report) {
  app.add_option("--report", report,
                 "at the end, write a report of the run here: one HTML file, charts and data "
                 "inside, which opens with no network (-: standard output)");
}

// Reads --metrics' text, when one was given, into host and port. Returns the reason to refuse it,
// or "".
inline std::string read_metrics_option(const std::string& metrics_text,
                                       std::optional<std::string>& host, int& port) {
  if (metrics_text.empty()) return "";
  std::string read_host;
  const std::string why = read_metrics_address(metrics_text, read_host, port);
  if (!why.empty()) return "--metrics: " + why;
  host = read_host;
  return "";
}

// The settings of a run as the report shows them: every option given, with its value, and every
// other with a default, by its long name. A secret option shows only that it was given.
inline nlohmann::ordered_json shown_settings(const CLI::App& app,
                                             std::initializer_list<std::string_view> secrets) {
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  for (const CLI::Option* option : app.get_options()) {
    const std::string name = option->get_name();
    if (name.empty() || name == "--help") continue;
    const bool secret = std::find(secrets.begin(), secrets.end(), name) != secrets.end();
    if (option->count() == 0) {
      if (!secret && !option->get_default_str().empty()) shown[name] = option->get_default_str();
      continue;
    }
    std::string value;
    for (const std::string& result : option->results()) {
      value += (value.empty() ? "" : ",") + result;
    }
    shown[name] = secret ? "(given, not shown)" : value.empty() ? "true" : value;
  }
  return shown;
}

}  // namespace rtusim::tools
