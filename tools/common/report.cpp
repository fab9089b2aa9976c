/*
 * Turns a run's summary, time series and round trips into JSON, and that JSON into one HTML page.
 * page_data gathers the figures for both the live view and the report, which differ in the span of
 * the charts. page then fills the markers of an embedded template with the title, the scripts and
 * the data. write_report starts from summary text, builds the view and hands the finished page to
 * write_summary_file. Failures come back as text: a reason from write_report, an empty string from
 * summary_with.
 */
#include "tools/common/report.h"

#include <cmath>

#include "tools/common/embedded_files.h"
#include "tools/common/run_outputs.h"

namespace rtusim::tools {

namespace {

// The histogram's bars: its buckets taken 2^bar_shift at a time, four to a power of two.
constexpr int bar_shift = 5;

double microseconds(double nanoseconds) {
  // Rounds to a tenth of a microsecond: 16384 ns is 163.84 hundreds, rounded to 164, which gives
  // 16.4.
  return std::round(nanoseconds / 100) / 10;
}

nlohmann::ordered_json round_trip_figures(const histogram& h) {
  const auto us = [&h](double fraction) {
    return microseconds(static_cast<double>(h.value_at(fraction)));
  };
  return {{"count", h.count()},
          {"p50_us", us(0.50)},
          {"p90_us", us(0.90)},
          {"p99_us", us(0.99)},
          {"max_us", us(1.0)}};
}

nlohmann::ordered_json histogram_bars(const histogram& h) {
  constexpr std::size_t bars = histogram::bucket_count >> bar_shift;
  std::vector<std::uint64_t> counts(bars, 0);
  // The shift gives buckets 0 to 31 to bar 0 and 32 to 63 to bar 1. bucket_count has to stay a
  // multiple of 32, or the last buckets would index past the end of counts.
  for (std::size_t k = 0; k < histogram::bucket_count; ++k) counts[k >> bar_shift] += h.bucket(k);
  // Empty bars are trimmed at both ends but kept in between, so the bars stay contiguous and a
  // lower edge is enough to place each. With no round trips, first and end both reach bars and the
  // two arrays come out empty.
  std::size_t first = 0;
  while (first < bars && counts[first] == 0) ++first;
  std::size_t end = bars;
  while (end > first && counts[end - 1] == 0) --end;
  nlohmann::ordered_json from_us = nlohmann::ordered_json::array();
  nlohmann::ordered_json of = nlohmann::ordered_json::array();
  for (std::size_t bar = first; bar < end; ++bar) {
    from_us.push_back(microseconds(static_cast<double>(histogram::bucket_low(bar << bar_shift))));
    of.push_back(counts[bar]);
  }
  return {{"from_us", from_us}, {"counts", of}};
}

nlohmann::ordered_json page_data(const run_view& view, bool whole_run) {
  nlohmann::ordered_json data = {{"program", view.program}, {"summary", view.summary}};
  // What the program does not have is left out of the JSON altogether, not written as null, so the
  // reader has to test for the key.
  if (view.round_trips != nullptr) {
    data["round_trip"] = round_trip_figures(*view.round_trips);
    data["histogram"] = histogram_bars(*view.round_trips);
  }
  if (view.series != nullptr) {
    data["charts"] =
        chart_data(*view.series, whole_run ? view.series->whole_run() : view.series->recent());
  }
  return data;
}

// JSON inside a script element: a '<' shows only within its strings, where \u003c means the same,
// so no text of the data can end the element or open a comment.
std::string script_safe(const std::string& json) {
  std::string safe;
  safe.reserve(json.size());
  for (const char c : json) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

// Puts with in place of the first marker at or after from; returns where the text after it begins,
// so that a later marker is never looked for inside what was put in.
std::size_t replace_once(std::string& text, std::string_view marker, std::string_view with,
                         std::size_t from) {
  const std::size_t at = text.find(marker, from);
  // A missing marker leaves the text and the search position as they were, so the markers after it
  // are still found.
  if (at == std::string::npos) return from;
  text.replace(at, marker.size(), with);
  return at + with.size();
}

// Working character by character means the '&' of an entity just added is not escaped again.
std::string html_text(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string page(std::string_view title, const std::string& data_json) {
  // A copy of the template, as each replacement changes it. The title is put in twice because its
  // marker stands in two places, and each search starts after the last insertion. A marker moved
  // in the template has to move here too, or it is passed over and stays in the page.
  std::string html(embedded::dashboard_html);
  // In the order they stand in the page.
  std::size_t at = replace_once(html, "@TITLE@", html_text(title), 0);
  at = replace_once(html, "@CHART_JS@", embedded::chart_js, at);
  at = replace_once(html, "@TITLE@", html_text(title), at);
  at = replace_once(html, "@DATA@", script_safe(data_json), at);
  replace_once(html, "@PAGE_JS@", embedded::dashboard_js, at);
  return html;
}

}  // namespace

std::string live_json(const run_view& view) {
  return page_data(view, false).dump();
}

std::string dashboard_page(std::string_view program) {
  // The empty data leaves nothing at the data marker; this page gets its figures later, from
  // live_json.
  return page(std::string(program) + ": the run as it goes", "");
}

std::string report_page(const run_view& view) {
  nlohmann::ordered_json data = page_data(view, true);
  // Only the report's data has this key; live_json does not set it.
  data["report"] = true;
  return page(view.program + ": the report of a run", data.dump());
}

std::string write_report(const std::string& path, std::string_view program,
                         std::string_view summary_json, const time_series& series,
                         const histogram* round_trips) {
  // The false turns exceptions off: text that does not parse gives a discarded value, tested next.
  nlohmann::ordered_json summary = nlohmann::ordered_json::parse(summary_json, nullptr, false);
  if (summary.is_discarded()) return "the summary to report is no JSON";
  summary.erase("series");
  // The view only points to series and round_trips; both have to last until report_page returns.
  const run_view view{.program = std::string(program),
                      .summary = std::move(summary),
                      .series = &series,
                      .round_trips = round_trips};
  std::string why;
  if (!write_summary_file(path, report_page(view), why)) return "--report: " + why;
  return "";
}

std::string summary_with(std::string_view summary_json, const nlohmann::ordered_json& settings,
                         const time_series& series) {
  nlohmann::ordered_json summary = nlohmann::ordered_json::parse(summary_json, nullptr, false);
  if (summary.is_discarded() || !summary.is_object()) return "";
  // Assigning by key replaces settings or series already in the summary, so neither appears twice.
  summary["settings"] = settings;
  summary["series"] = series_json(series);
  return summary.dump(2) + "\n";
}

}  // namespace rtusim::tools
