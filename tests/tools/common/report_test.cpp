#include "tools/common/report.h"

#include <gtest/gtest.h>

namespace rtusim::tools {
namespace {

// The data a page carries inside, read back as its script reads it.
nlohmann::ordered_json inline_data(const std::string& page) {
  const std::string open = "<script id=\"report-data\" type=\"application/json\">";
  const std::size_t from = page.find(open);
  const std::size_t to = page.find("</script>", from);
  if (from == std::string::npos || to == std::string::npos) return nullptr;
  return nlohmann::ordered_json::parse(page.substr(from + open.size(), to - from - open.size()),
                                       nullptr, false);
}

TEST(report_page, carries_the_summary_the_series_and_the_round_trips_inside) {
  time_series series({{"requests", "requests per second", series_measure::count}}, true);
  histogram round_trips;
  for (int k = 1; k <= 100; ++k) round_trips.record(static_cast<std::uint64_t>(k) * 1000);
  const std::vector<double> totals{100};
  series.sample(60, totals, &round_trips);
  // A text a peer controls, which must not end the script element or reach the page as markup.
  const nlohmann::ordered_json summary = {{"requests", 100},
                                          {"name", "</script><script>alert(1)</script><!--"}};
  const std::string page = report_page(
      {.program = "rtupoll", .summary = summary, .series = &series, .round_trips = &round_trips});

  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  const nlohmann::ordered_json data = inline_data(page);
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data["summary"], summary);
  EXPECT_EQ(data["report"], true);
  EXPECT_EQ(data["round_trip"]["count"], 100);
  EXPECT_EQ(data["round_trip"]["p50_us"], 50.0);
  EXPECT_EQ(data["round_trip"]["max_us"], 100.0);
  EXPECT_EQ(data["charts"]["charts"][0]["lines"][0]["values"],
            nlohmann::ordered_json::array({100.0}));
  // The histogram's bars hold every round trip.
  std::uint64_t counted = 0;
  for (const auto& count : data["histogram"]["counts"]) counted += count.get<std::uint64_t>();
  EXPECT_EQ(counted, 100U);
  // Chart.js and the page's script are inside; nothing is loaded from elsewhere.
  EXPECT_NE(page.find("Chart.js v"), std::string::npos);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_NE(page.find("<title>rtupoll: the report of a run</title>"), std::string::npos);
}

TEST(dashboard_page, reads_its_figures_from_its_own_address) {
  const std::string page = dashboard_page("rtufleet");
  EXPECT_TRUE(inline_data(page).is_discarded());  // no data inside: the script polls
  EXPECT_NE(page.find("fetch(\"series.json\""), std::string::npos);
  EXPECT_NE(page.find("connect-src 'self'"), std::string::npos);
}

TEST(summary_with, adds_the_settings_and_the_series_to_a_summary) {
  time_series series({{"requests", "requests per second", series_measure::count}}, false);
  const std::string json = summary_with("{\"requests\": 3}", {{"--port", "5020"}}, series);
  const nlohmann::ordered_json back = nlohmann::ordered_json::parse(json);
  EXPECT_EQ(back["requests"], 3);
  EXPECT_EQ(back["settings"]["--port"], "5020");
  EXPECT_EQ(back["series"], series_json(series));
  EXPECT_EQ(summary_with("[1]", {}, series), "");
}

}  // namespace
}  // namespace rtusim::tools
