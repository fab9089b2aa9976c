/*
 * Runs a program's merge from the command line to the exit status, while the figures stay behind
 * the caller's callbacks. Each file's text goes first to merge.add and then to add_details, which
 * takes the series and settings out of the same text. A bad option or a bad file ends the run
 * before the merged summary is printed. A failed output does not end it: output_failed is told,
 * the remaining outputs are still tried, and exit_status is asked last.
 */
#include "tools/common/summary_merge.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/common/input_file.h"
#include "tools/common/report.h"
#include "tools/common/run_outputs.h"

namespace rtusim::tools {

namespace {

// What a summary carries beside its figures: its series, added to the total, and its run's
// settings, kept with the file's name. Summaries of older runs have neither, and a merge of only
// such summaries writes neither. Returns why a series cannot be added, or "".
std::string add_details(std::string_view text, const std::string& path, time_series* series,
                        nlohmann::ordered_json& settings, bool& carried) {
  // Parsing with exceptions off gives a discarded value for bad text. merge.add has accepted the
  // text by now, so such text carries no details and is no error here.
  const nlohmann::ordered_json summary = nlohmann::ordered_json::parse(text, nullptr, false);
  if (summary.is_discarded()) return "";
  if (const auto given = summary.find("settings"); given != summary.end()) {
    carried = true;
    if (given->is_array()) {
      // A merged summary's: its files' settings stand as they are.
      for (const nlohmann::ordered_json& s : *given) settings.push_back(s);
    } else {
      // The file's name goes in first and the run's settings after it, so "file" heads the entry;
      // a setting that is itself called "file" replaces the path. Settings that are no object
      // leave an entry with the name alone.
      nlohmann::ordered_json shown = {{"file", path}};
      if (given->is_object()) shown.update(*given);
      settings.push_back(shown);
    }
  }
  const auto found = summary.find("series");
  if (series == nullptr || found == summary.end()) return "";
  carried = true;
  std::string why;
  return read_series_json(*found, *series, why) ? "" : why;
}

}  // namespace

int run_summary_merge(int argc, char** argv, const summary_merge& merge) {
  CLI::App app{merge.description};
  std::vector<std::string> paths;
  std::optional<std::string> json_path;
  app.add_option("files", paths, "JSON summaries")->required();
  app.add_option("--summary-json", json_path,
                 "also write the merged figures here as JSON (-: standard output)");
  if (merge.add_options) merge.add_options(app);
  std::optional<std::string> report_path;
  add_report_option(app, report_path);
  if (const auto stop = parse_command_line(app, argc, argv, merge.usage_status)) return *stop;

  const char* program = merge.program.c_str();
  nlohmann::ordered_json settings = nlohmann::ordered_json::array();
  bool carried = false;
  for (const std::string& path : paths) {
    const input_text file = read_input_file(path, data_file_limit);
    if (!file.error.empty()) {
      std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), file.error.c_str());
      return merge.usage_status;
    }
    // The figures go first, so a text that add refuses never reaches the series or the settings.
    // The first refused file ends the merge.
    std::string why = merge.add(file.text);
    if (why.empty()) why = add_details(file.text, path, merge.series, settings, carried);
    if (!why.empty()) {
      std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), why.c_str());
      return merge.usage_status;
    }
  }
  const std::string summary = merge.summary_text();
  if (const int error = merge.write_output(summary.data(), summary.size()); error != 0) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program, std::strerror(error));
    merge.output_failed();
  }
  // The text is made even without --summary-json, because the report is built from it too. Both a
  // series to add to and a file that carried details are needed for the longer form.
  const std::string json = merge.series != nullptr && carried
                               ? summary_with(merge.summary_json(), settings, *merge.series)
                               : merge.summary_json();
  std::string why;
  if (json_path && !write_summary_file(*json_path, json, why)) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    merge.output_failed();
  }
  if (report_path && merge.report) {
    if (why = merge.report(*report_path, json); !why.empty()) {
      std::fprintf(stderr, "%s: %s\n", program, why.c_str());
      merge.output_failed();
    }
  }
  return merge.exit_status();
}

}  // namespace rtusim::tools
