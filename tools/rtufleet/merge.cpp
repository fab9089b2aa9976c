/*
 * Adds up the figures of several summary files by handing the shared merge runner a set of
 * callbacks. Each text passed to add is read into figures and put on one running total, from which
 * the summary, the JSON and the exit status are drawn.
 */
#include "tools/rtufleet/merge.h"

#include "platform/platform.h"
#include "tools/common/report.h"
#include "tools/common/summary_merge.h"
#include "tools/rtufleet/fleet_series.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtufleet/settings.h"

namespace rtusim::fleet {

int run_merge(int argc, char** argv) {
  // The callbacks hold total, output_failed and series by reference, so these locals must last
  // until run_summary_merge returns.
  fleet_figures total;
  bool output_failed = false;
  tools::time_series series(fleet_series_columns(), false);
  return tools::run_summary_merge(
      argc, argv,
      {.program = "rtufleet merge",
       .description = "rtufleet merge: the summary of several rtufleet runs together (the shards "
                      "of one fleet), from the files their --summary-json wrote. The exit status "
                      "is the one those figures give as one run.",
       .usage_status = usage_error,
       .add =
           [&total](std::string_view text) {
             std::string why;
             const std::optional<fleet_figures> figures = read_summary_json(text, why);
             // A text that gives no figures leaves the total as it was, and why carries the reason
             // back.
             if (figures) total.add(*figures);
             return why;
           },
       .summary_text = [&total] { return summary_text(total); },
       .summary_json = [&total] { return summary_json(total); },
       .output_failed = [&output_failed] { output_failed = true; },
       .exit_status = [&] { return output_failed ? 1 : exit_status(total); },
       .write_output = platform::write_to_standard_output,
       .series = &series,
       .report =
           [&series](const std::string& path, const std::string& json) {
             return tools::write_report(path, "rtufleet merge", json, series, nullptr);
           }});
}

}  // namespace rtusim::fleet
