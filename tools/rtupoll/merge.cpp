#include "tools/rtupoll/merge.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/rtupoll/host.h"
#include "tools/rtupoll/poll_stats.h"
#include "tools/rtupoll/settings.h"

namespace rtusim::rtupoll {

int run_merge(int argc, char** argv) {
  CLI::App app{
      "rtupoll merge: the summary of several rtupoll runs together, from the files their "
      "--summary-json wrote. The exit status is the one those figures give as one run."};
  std::vector<std::string> paths;
  std::optional<std::string> json_path;
  app.add_option("files", paths, "JSON summaries")->required();
  app.add_option("--summary-json", json_path, "also write the merged figures here as JSON");
  if (const auto stop = tools::parse_command_line(app, argc, argv, usage_error)) return *stop;

  poll_stats total;
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "rtupoll merge: cannot read %s\n", path.c_str());
      return usage_error;
    }
    const std::string text(std::istreambuf_iterator<char>(file), {});
    std::string why;
    const std::optional<poll_stats> stats = read_summary_json(text, why);
    if (!stats) {
      std::fprintf(stderr, "rtupoll merge: %s: %s\n", path.c_str(), why.c_str());
      return usage_error;
    }
    total.add(*stats);
  }
  const std::string summary = summary_text(total);
  if (const int error = write_to_standard_output(summary.data(), summary.size()); error != 0) {
    std::fprintf(stderr, "rtupoll merge: cannot write standard output: %s\n",
                 error_text(error).c_str());
    total.output_failed = true;
  }
  if (json_path) {
    std::ofstream file(*json_path, std::ios::binary);
    file << summary_json(total);
    file.flush();
    if (!file) {
      std::fprintf(stderr, "rtupoll merge: cannot write %s\n", json_path->c_str());
      total.output_failed = true;
    }
  }
  return exit_status(total);
}

}  // namespace rtusim::rtupoll
