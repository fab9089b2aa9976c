#include "tools/common/summary_merge.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/common/input_file.h"
#include "tools/common/run_outputs.h"

namespace rtusim::tools {

int run_summary_merge(int argc, char** argv, const summary_merge& merge) {
  CLI::App app{merge.description};
  std::vector<std::string> paths;
  std::optional<std::string> json_path;
  app.add_option("files", paths, "JSON summaries")->required();
  app.add_option("--summary-json", json_path,
                 "also write the merged figures here as JSON (-: standard output)");
  if (merge.add_options) merge.add_options(app);
  if (const auto stop = parse_command_line(app, argc, argv, merge.usage_status)) return *stop;

  const char* program = merge.program.c_str();
  for (const std::string& path : paths) {
    const input_text file = read_input_file(path, data_file_limit);
    if (!file.error.empty()) {
      std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), file.error.c_str());
      return merge.usage_status;
    }
    if (const std::string why = merge.add(file.text); !why.empty()) {
      std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), why.c_str());
      return merge.usage_status;
    }
  }
  const std::string summary = merge.summary_text();
  if (const int error = merge.write_output(summary.data(), summary.size()); error != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program, std::strerror(error));
    merge.output_failed();
  }
  std::string why;
  if (json_path && !write_summary_file(*json_path, merge.summary_json(), why)) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    merge.output_failed();
  }
  return merge.exit_status();
}

}  // namespace rtusim::tools
