#include "tools/rtupoll/merge.h"

#include "platform/platform.h"
#include "tools/common/report.h"
#include "tools/common/summary_merge.h"
#include "tools/rtupoll/poll_series.h"
#include "tools/rtupoll/poll_stats.h"
#include "tools/rtupoll/settings.h"

namespace rtusim::rtupoll {

int run_merge(int argc, char** argv) {
  poll_stats total;
  tools::time_series series(poll_series_columns(), true);
  return tools::run_summary_merge(
      argc, argv,
      {.program = "rtupoll merge",
       .description = "rtupoll merge: the summary of several rtupoll runs together, from the files "
                      "their --summary-json wrote. The exit status is the one those figures give "
                      "as one run.",
       .usage_status = usage_error,
       .add =
           [&total](std::string_view text) {
             std::string why;
             const std::optional<poll_stats> stats = read_summary_json(text, why);
             if (stats) total.add(*stats);
             return why;
           },
       .summary_text = [&total] { return summary_text(total); },
       .summary_json = [&total] { return summary_json(total); },
       .output_failed = [&total] { total.output_failed = true; },
       .exit_status = [&total] { return exit_status(total); },
       .write_output = platform::write_to_standard_output,
       .series = &series,
       .report =
           [&](const std::string& path, const std::string& json) {
             return tools::write_report(path, "rtupoll merge", json, series, &total.round_trips);
           }});
}

}  // namespace rtusim::rtupoll
