/*
 * Feeds time_series with running totals for given seconds and checks the points it keeps, their
 * JSON form and the chart data made from them. No clock is read, so the expected figures can be
 * worked out by hand. A level column is summed over the seconds of a point and a count column
 * holds its growth, which lets points be merged, and series from several shards added, without
 * losing anything.
 */
#include "tools/common/series.h"

#include <gtest/gtest.h>

#include <numeric>

namespace rtusim::tools {
namespace {

// One column of each kind, the level at index 0 and the count at index 1. The tests rely on that
// order.
std::vector<series_column> two_columns() {
  return {{"online", "devices", series_measure::level},
          {"requests", "requests per second", series_measure::count}};
}

double column_sum(const std::vector<series_point>& points, std::size_t column) {
  return std::accumulate(
      points.begin(), points.end(), 0.0,
      [column](double sum, const series_point& p) { return sum + p.values[column]; });
}

TEST(time_series, a_point_holds_what_changed_since_the_sample_before) {
  time_series series(two_columns(), true);
  histogram round_trips;
  for (int k = 0; k < 10; ++k) round_trips.record(100'000);  // 100 us
  const std::vector<double> first{5, 40};
  series.sample(1000, first, &round_trips);
  // The histogram is not cleared between samples. It holds 40 round trips by now, and the series
  // has to take off the 10 it saw before.
  for (int k = 0; k < 30; ++k) round_trips.record(2'000'000);  // 2 ms
  const std::vector<double> second{7, 100};
  series.sample(1001, second, &round_trips);

  const std::vector<series_point> points = series.whole_run();
  ASSERT_EQ(points.size(), 2U);
  // The count grew from 40 to 100, so the second point holds 60, while the level stays at the 7
  // that was sampled.
  EXPECT_EQ(points[0].start_s, 1000);
  EXPECT_EQ(points[1].values,
            (std::vector<double>{7, 60}));  // the level as it is, the count's growth
  // Only the 30 round trips of the second second are in its point.
  ASSERT_EQ(points[1].round_trips.size(), 1U);
  EXPECT_EQ(points[1].round_trips[0].second, 30U);
  const std::optional<double> p50 = round_trip_at(points[1].round_trips, 0.5);
  ASSERT_TRUE(p50);
  // Round trips are kept in buckets, so a percentile is close and not exact: within 3 percent,
  // here 1.94 to 2.06 ms.
  EXPECT_NEAR(*p50, 2'000'000, 2'000'000 * 0.03);
  // Without round trips there is no percentile at all, rather than a zero.
  EXPECT_FALSE(round_trip_at({}, 0.5));
}

TEST(time_series, a_long_run_stays_within_its_points_and_keeps_every_count) {
  // The last two arguments bound the recent seconds to 5 and the points of the whole run to 8.
  time_series series(two_columns(), false, 5, 8);
  for (int second = 0; second < 100; ++second) {
    const std::vector<double> totals{3, static_cast<double>(10 * (second + 1))};
    series.sample(5000 + second, totals);
  }
  const std::vector<series_point> whole = series.whole_run();
  EXPECT_LE(whole.size(), 8U);
  // 100 seconds in 8 points need more than 12.5 s each. Spans grow by doubling, 1, 2, 4, 8, so 16
  // is the first that fits.
  EXPECT_EQ(series.resolution_s(), 16);
  EXPECT_EQ(column_sum(whole, 1), 1000);     // every request, in some point
  EXPECT_EQ(column_sum(whole, 0), 3 * 100);  // 3 online for 100 s: 300 device-seconds
  std::int64_t covered = 0;
  for (const series_point& p : whole) covered += p.span_s;
  EXPECT_EQ(covered, 100);
  EXPECT_EQ(whole.front().start_s, 5000);

  const std::vector<series_point> recent = series.recent();
  ASSERT_EQ(recent.size(), 5U);  // the last five seconds, one point each
  EXPECT_EQ(recent.back().start_s, 5099);
  EXPECT_EQ(recent.back().values[1], 10);
}

TEST(time_series, shards_add_up_second_by_second_whatever_their_resolution) {
  // One shard sampled 1 s at a time for 6 s, another coarsened to 4 s points, started 3 s later.
  time_series fine(two_columns(), false);
  // Eight seconds in at most 2 points force a span of 4 s.
  time_series coarse(two_columns(), false, 300, 2);
  for (int second = 0; second < 6; ++second) {
    const std::vector<double> totals{1, static_cast<double>(second + 1)};
    fine.sample(100 + second, totals);
  }
  for (int second = 0; second < 8; ++second) {
    const std::vector<double> totals{2, static_cast<double>(10 * (second + 1))};
    coarse.sample(103 + second, totals);
  }
  ASSERT_EQ(coarse.resolution_s(), 4);

  time_series merged(two_columns(), false);
  std::string why;
  ASSERT_TRUE(read_series_json(series_json(fine), merged, why)) << why;
  // Reading adds to what merged already holds, so the second call merges the two shards instead of
  // replacing the first.
  ASSERT_TRUE(read_series_json(series_json(coarse), merged, why)) << why;
  const std::vector<series_point> points = merged.whole_run();
  // The merged series takes the coarser of the two spans, as 4 s points cannot be split back into
  // real seconds.
  EXPECT_EQ(merged.resolution_s(), 4);
  EXPECT_EQ(column_sum(points, 1), 6 + 80);
  // Levels add up as device-seconds: 1 device for 6 s and 2 for 8 s give 22.
  EXPECT_EQ(column_sum(points, 0), 6 * 1 + 8 * 2);
  for (std::size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE(k);
    // Points begin on multiples of the span although the coarse shard started at 103, so that both
    // shards fall into the same points.
    EXPECT_EQ(points[k].start_s % 4, 0);
    EXPECT_EQ(points[k].span_s, 4);
    if (k > 0) {
      EXPECT_GT(points[k].start_s, points[k - 1].start_s);
    }
  }
}

TEST(time_series, a_series_read_back_is_the_one_written_and_a_foreign_one_is_refused) {
  time_series series(two_columns(), true);
  histogram round_trips;
  round_trips.record(50'000);
  const std::vector<double> totals{1, 2};
  series.sample(7, totals, &round_trips);
  const nlohmann::ordered_json json = series_json(series);

  time_series back(two_columns(), true);
  std::string why;
  ASSERT_TRUE(read_series_json(json, back, why)) << why;
  // Compared as JSON, which covers columns, points and buckets at once.
  EXPECT_EQ(series_json(back), json);

  struct refused_case {
    const char* name;
    nlohmann::ordered_json json;
    std::vector<series_column> columns;
    const char* why;
  };
  nlohmann::ordered_json short_point = json;
  // Index 2 of a point is its list of values: one here, where the two columns need two.
  short_point["points"][0][2] = nlohmann::ordered_json::array({1});
  nlohmann::ordered_json unsorted = json;
  // Bucket numbers must rise, and 5 comes before 4 here.
  unsorted["points"][0][3] = nlohmann::ordered_json::array({{5, 1}, {4, 1}});
  const refused_case cases[] = {
      {"other columns",
       json,
       {{"online", "devices", series_measure::level}},
       "the series has other columns"},
      {"a point short of values", short_point, two_columns(),
       "a point is not [start, span, [values], [[bucket, count]...]]"},
      {"buckets out of order", unsorted, two_columns(),
       "a point is not [start, span, [values], [[bucket, count]...]]"},
      {"no series", nlohmann::ordered_json::object(), two_columns(),
       "the series is not one of these programs'"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    time_series out(c.columns, true);
    EXPECT_FALSE(read_series_json(c.json, out, why));
    EXPECT_EQ(why, c.why);
    // A refused series must leave nothing behind in the one it was read into.
    EXPECT_TRUE(out.whole_run().empty());
  }
}

TEST(chart_data, draws_counts_per_second_levels_as_their_mean_and_the_round_trips) {
  time_series series(two_columns(), true, 300, 2);
  histogram round_trips;
  for (int second = 0; second < 4; ++second) {
    // Recorded in the second of four seconds, so it falls into the first 2 s point and leaves the
    // other without round trips.
    if (second == 1) round_trips.record(1'000'000);
    const std::vector<double> totals{static_cast<double>(second * 2),
                                     static_cast<double>(8 * (second + 1))};
    series.sample(10 + second, totals, &round_trips);
  }
  const nlohmann::ordered_json chart = chart_data(series, series.whole_run());
  ASSERT_EQ(series.resolution_s(), 2);
  // Times are in milliseconds: the points start at 10 s and 12 s.
  EXPECT_EQ(chart["t"], nlohmann::ordered_json::array({10000, 12000}));
  ASSERT_EQ(chart["charts"].size(), 3U);
  EXPECT_EQ(chart["charts"][0]["title"], "devices");
  // The levels 0, 2, 4 and 6 give means of (0 + 2) / 2 = 1 and (4 + 6) / 2 = 5.
  EXPECT_EQ(chart["charts"][0]["lines"][0]["values"], nlohmann::ordered_json::array({1.0, 5.0}));
  // Each point gained 16 requests in 2 s, which is drawn as 8 per second.
  EXPECT_EQ(chart["charts"][1]["lines"][0]["values"], nlohmann::ordered_json::array({8.0, 8.0}));
  const nlohmann::ordered_json& p50 = chart["charts"][2]["lines"][0];
  EXPECT_EQ(p50["name"], "p50");
  EXPECT_NEAR(p50["values"][0].get<double>(), 1000, 30);  // in microseconds
  EXPECT_TRUE(p50["values"][1].is_null());                // no round trip in those seconds
}

}  // namespace
}  // namespace rtusim::tools
