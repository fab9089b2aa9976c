#pragma once

#include <CLI/CLI.hpp>
#include <optional>

namespace rtusim::tools {

// Reads the command line into app's options. Returns the exit status when the program is to stop
// at once: 0 after --help (the help printed), usage_status after a bad option (the message
// printed); nothing when the options are good.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv,
                                             int usage_status) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return usage_status;
  }
  return std::nullopt;
}

}  // namespace rtusim::tools
