#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/common/histogram.h"
#include "tools/common/series.h"

namespace rtusim::tools {

// What the live page and the report show of a run: its JSON summary (as tables, whatever keys it
// has), the charts of its series, and with round trips their percentiles and histogram.
struct run_view {
  std::string program;                     // "rtupoll", the page's title
  nlohmann::ordered_json summary;          // the JSON summary, series left out
  const time_series* series = nullptr;     // null: none
  const histogram* round_trips = nullptr;  // null: the program has none
};

// The JSON the live page reads once a second: the summary now and the recent seconds' charts.
std::string live_json(const run_view& view);

// The live page at "/": it reads live_json from "series.json" beside it once a second and links
// the Prometheus figures. The chart library is inside; it fetches nothing else.
std::string dashboard_page(std::string_view program);

// The report of a finished run: one HTML file with the chart library and the data inside, the
// whole run's series, which opens with no network.
std::string report_page(const run_view& view);

// Writes the report of a finished run to path: its JSON summary's text (with settings and series or
// without), its series and its round trips (null: none). Returns why it could not, or "".
std::string write_report(const std::string& path, std::string_view program,
                         std::string_view summary_json, const time_series& series,
                         const histogram* round_trips);

// A JSON summary's text with what the report and a merge read beside its figures: the run's
// settings and its series. Empty when the text is no JSON object.
std::string summary_with(std::string_view summary_json, const nlohmann::ordered_json& settings,
                         const time_series& series);

}  // namespace rtusim::tools
