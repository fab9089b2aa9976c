#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "tools/common/log_output.h"
#include "tools/common/series.h"

namespace rtusim::tools {

// What a program's merge of JSON summaries knows of them; the figures themselves are the caller's.
struct summary_merge {
  std::string program;      // "rtupoll merge", the start of every message
  std::string description;  // the first line of --help
  int usage_status = 2;
  // The program's own options beside --summary-json, if any.
  std::function<void(CLI::App& app)> add_options{};
  // Adds the figures of one summary's text to the total; returns an empty text, or why the text
  // is not such a summary.
  std::function<std::string(std::string_view text)> add;
  std::function<std::string()> summary_text;
  std::function<std::string()> summary_json;
  // Called when the summary or its JSON could not be written, before the exit status is taken.
  std::function<void()> output_failed;
  std::function<int()> exit_status;
  log_output::writer write_output;  // standard output
  // The series of the summaries, added up second by second, with the columns of the program's.
  time_series* series = nullptr;
  // Writes the report of the merged summary's JSON text (series and settings inside) to the path;
  // returns why it could not, or "".
  std::function<std::string(const std::string& path, const std::string& summary_json)> report;
};

// PROGRAM [--summary-json FILE] [--report FILE.html] FILE...: adds up the summaries in the files,
// their series second by second, prints the summary of them all as one run's (and writes it as
// JSON, with the series and each file's settings, and as a report when asked), and returns the
// exit status those figures give, or usage_status for a bad option or a file that cannot be read
// or is no summary.
int run_summary_merge(int argc, char** argv, const summary_merge& merge);

}  // namespace rtusim::tools
