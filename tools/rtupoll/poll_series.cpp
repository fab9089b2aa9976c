#include "tools/rtupoll/poll_series.h"

#include "tools/common/json_counts.h"

namespace rtusim::rtupoll {

namespace {

using tools::series_measure;

constexpr const char* devices_chart = "devices online";
constexpr const char* links_chart = "logins and ends per second";
constexpr const char* polls_chart = "requests and answers per second";
constexpr const char* errors_chart = "errors per second by kind";

// The counters drawn, each with the chart it is drawn in.
struct drawn_counter {
  const char* name;
  const char* chart;
  long poll_stats::*field;
};

constexpr drawn_counter drawn_counters[] = {
    {"logins", links_chart, &poll_stats::devices_seen},
    {"ends.completed", links_chart, &poll_stats::devices_completed},
    {"ends.failed", links_chart, &poll_stats::devices_failed},
    {"ends.dropped", links_chart, &poll_stats::devices_dropped},
    {"ends.refused_at_login", links_chart, &poll_stats::logins_refused},
    {"ends.turned_away", links_chart, &poll_stats::turned_away},
    {"requests", polls_chart, &poll_stats::requests},
    {"answers", polls_chart, &poll_stats::good},
};

}  // namespace

std::vector<tools::series_column> poll_series_columns() {
  std::vector<tools::series_column> columns{{"online", devices_chart, series_measure::level}};
  for (const drawn_counter& c : drawn_counters) {
    columns.push_back({c.name, c.chart, series_measure::count});
  }
  for (std::size_t k = 0; k < poll_error_kinds; ++k) {
    columns.push_back({"errors." + tools::json_key(poll_error_name(static_cast<poll_error>(k))),
                       errors_chart, series_measure::count});
  }
  return columns;
}

std::vector<double> poll_series_totals(const poll_stats& stats, long online) {
  std::vector<double> totals{static_cast<double>(std::max(online, 0L))};
  for (const drawn_counter& c : drawn_counters) {
    totals.push_back(static_cast<double>(stats.*c.field));
  }
  for (const long count : stats.errors) totals.push_back(static_cast<double>(count));
  return totals;
}

}  // namespace rtusim::rtupoll
