#include "tools/rtufleet/fleet_series.h"

#include "tools/common/json_counts.h"

namespace rtusim::fleet {

namespace {

using tools::series_measure;

constexpr const char* devices_chart = "devices";
constexpr const char* links_chart = "logins and link ends per second";
constexpr const char* requests_chart = "requests and answers per second";
constexpr const char* faults_chart = "faults per second by kind";

struct drawn_figure {
  const char* name;
  const char* chart;
  series_measure measure;
  std::uint64_t fleet_figures::*field;
};

constexpr drawn_figure drawn_figures[] = {
    {"online", devices_chart, series_measure::level, &fleet_figures::online},
    {"connecting", devices_chart, series_measure::level, &fleet_figures::connecting},
    {"waiting", devices_chart, series_measure::level, &fleet_figures::waiting},
    {"logins", links_chart, series_measure::count, &fleet_figures::logins},
    {"refused_logins", links_chart, series_measure::count, &fleet_figures::refused_logins},
    {"requests", requests_chart, series_measure::count, &fleet_figures::requests},
    {"answers", requests_chart, series_measure::count, &fleet_figures::answers},
    {"error_commands", requests_chart, series_measure::count, &fleet_figures::error_commands},
};

}  // namespace

std::vector<tools::series_column> fleet_series_columns() {
  std::vector<tools::series_column> columns;
  for (const drawn_figure& f : drawn_figures) columns.push_back({f.name, f.chart, f.measure});
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    columns.push_back({"ends." + tools::json_key(end_cause_name(static_cast<end_cause>(k))),
                       links_chart, series_measure::count});
  }
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) {
    columns.push_back({"faults." + fault_key(k), faults_chart, series_measure::count});
  }
  return columns;
}

std::vector<double> fleet_series_totals(const fleet_figures& figures) {
  std::vector<double> totals;
  for (const drawn_figure& f : drawn_figures) {
    totals.push_back(static_cast<double>(figures.*f.field));
  }
  for (const std::uint64_t count : figures.ends) totals.push_back(static_cast<double>(count));
  for (const std::uint64_t count : figures.faults) totals.push_back(static_cast<double>(count));
  return totals;
}

}  // namespace rtusim::fleet
