#include "tools/rtupoll/merge.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "tools/common/report.h"
#include "tools/common/summary_merge.h"
#include "tools/rtupoll/poll_series.h"
#include "tools/rtupoll/poll_stats.h"
#include "tools/rtupoll/settings.h"
#include "tools/rtupoll/thresholds.h"

namespace rtusim::rtupoll {

namespace {

bool same_plan(const poll_stats& a, const poll_stats& b) {
  return std::equal(a.steps.begin(), a.steps.end(), b.steps.begin(), b.steps.end(),
                    [](const step_stats& x, const step_stats& y) { return x.same_step(y); });
}

}  // namespace

int run_merge(int argc, char** argv) {
  poll_stats total;
  tools::time_series series(poll_series_columns(), true);
  bool first = true;
  std::vector<threshold> thresholds;
  // The shards' own verdicts are not carried: a percentile of the whole is none of the parts'.
  const auto judged = [&] { return judge_thresholds(thresholds, total); };
  return tools::run_summary_merge(
      argc, argv,
      {.program = "rtupoll merge",
       .description = "rtupoll merge: the summary of several rtupoll runs together, from the files "
                      "their --summary-json wrote. The exit status is the one those figures give "
                      "as one run, and with --threshold the one the thresholds give over them.",
       .usage_status = usage_error,
       .add_options =
           [&thresholds](CLI::App& app) {
             app.add_option_function<std::vector<std::string>>(
                    "--threshold",
                    [&thresholds](const std::vector<std::string>& texts) {
                      for (const std::string& text : texts) {
                        if (const std::string why = read_threshold(text, thresholds.emplace_back());
                            !why.empty()) {
                          throw CLI::ValidationError(why);
                        }
                      }
                    },
                    "a bound judged over the merged figures, as rtupoll's --threshold")
                 ->allow_extra_args(false)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
           },
       .add =
           [&total, &first](std::string_view text) {
             std::string why;
             const std::optional<poll_stats> stats = read_summary_json(text, why);
             if (!stats) return why;
             if (!first && !same_plan(total, *stats)) {
               return std::string("polled with another plan than the summaries before it");
             }
             first = false;
             total.add(*stats);
             return why;
           },
       .summary_text = [&] { return summary_text(total) + thresholds_text(judged()); },
       .summary_json = [&] { return summary_json(total, judged()); },
       .output_failed = [&total] { total.output_failed = true; },
       .exit_status = [&] { return judged_exit_status(total, judged()); },
       .write_output = platform::write_to_standard_output,
       .series = &series,
       .report =
           [&](const std::string& path, const std::string& json) {
             return tools::write_report(path, "rtupoll merge", json, series, &total.round_trips);
           }});
}

}  // namespace rtusim::rtupoll
