/*
 * Runs the learn command from its arguments to the written files. Options are parsed into
 * learn_settings, read_capture loads the segments, learn_devices turns them into a report and file
 * texts held in memory, and only then is anything written. Each stage that fails ends the run with
 * a message on standard error.
 */
#include "tools/rtufleet/learn/learn.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "platform/platform.h"
#include "tools/rtufleet/learn/learned_profile.h"

namespace rtusim::learn {

int run_learn(int argc, char** argv, int usage_status) {
  CLI::App app{
      "rtufleet learn: a profile from a capture (pcap or pcapng, as tcpdump or Wireshark wrote "
      "it) of a device and its master, with the replay files of its values beside it, that makes "
      "rtufleet answer as the recorded device did. What it found goes to standard error.",
      "rtufleet learn"};
  std::string capture_path;
  std::string profile_path;
  std::optional<int> port;
  std::string framing_name;
  app.add_option("CAPTURE", capture_path, "the capture file")->required();
  app.add_option("-o,--output", profile_path,
                 "the profile to write (default: the capture's name with .toml)");
  app.add_option("--port", port, "only the connections to or from this TCP port")
      ->check(CLI::Range(1, 65535));
  app.add_option("--framing", framing_name,
                 "how Modbus rides on the streams, rtu or tcp (default: told from the bytes)")
      ->check(CLI::IsMember({"rtu", "tcp"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help or the error. It gives 0 for --help, which stays a success; its other
    // codes become the caller's usage_status.
    const int status = app.exit(e);
    return status == 0 ? 0 : usage_status;
  }
  learn_settings settings;
  settings.capture_path = capture_path;
  settings.profile_path = profile_path;
  // Keeps the directory: site/plant.pcap gives site/plant.toml.
  if (settings.profile_path.empty()) settings.profile_path = stem_of(capture_path) + ".toml";
  // The range check on --port makes this narrowing lossless.
  if (port) settings.port = static_cast<std::uint16_t>(*port);
  if (!framing_name.empty())
    settings.forced_framing = framing_name == "tcp" ? framing::tcp : framing::rtu;

  std::string error;
  const std::optional<capture> read = read_capture(capture_path, error);
  if (!read) {
    std::fprintf(stderr, "rtufleet learn: %s: %s\n", capture_path.c_str(), error.c_str());
    return 1;
  }
  const learned found = learn_devices(*read, settings);
  // Printed before the outcome is tested, since the nothing_learned message refers to the reasons
  // above it. The report brings its own final newline.
  std::fprintf(stderr, "rtufleet learn: %s: %s", capture_path.c_str(), found.report.c_str());
  if (!found.nothing_learned.empty()) {
    std::fprintf(stderr, "rtufleet learn: %s: %s\n", capture_path.c_str(),
                 found.nothing_learned.c_str());
    return 1;
  }
  for (const learned_file& file : found.files) {
    // Files go out one at a time, so a failure here leaves those before it already replaced.
    if (const int failed = platform::replace_file(file.path, file.text); failed != 0) {
      std::fprintf(stderr, "rtufleet learn: cannot write %s: %s\n", file.path.c_str(),
                   platform::error_text(failed).c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace rtusim::learn
