#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/histogram.h"

namespace rtusim::tools {

// How a column of a time series adds up. A count is of events in a point's seconds, drawn per
// second; a level is a state such as the devices online, kept as its sum over the point's seconds
// (device-seconds) and drawn as its mean. Both add up over time and across processes alike.
enum class series_measure { count, level };

struct series_column {
  std::string name;   // "requests", "errors.no_answer": its key in the JSON
  std::string chart;  // the chart it is drawn in, by title
  series_measure measure = series_measure::count;
};

// The round trips of a point, in buckets of the histogram taken 2^round_trip_shift at a time
// (sixteen to a power of two, so a percentile read from them is within 3 % of the value): a
// second's few dozen buckets instead of thousands, and still added up across processes.
inline constexpr int round_trip_shift = 3;
using coarse_buckets = std::vector<std::pair<std::uint32_t, std::uint64_t>>;  // sorted by index

// The seconds [start_s, start_s + span_s) of the Unix clock.
struct series_point {
  std::int64_t start_s = 0;
  std::int64_t span_s = 1;
  std::vector<double> values;  // one a column
  coarse_buckets round_trips;

  void add(const series_point& other);
};

// The second of the Unix clock now, which the points of several processes share.
std::int64_t unix_second_now();

// The value at the fraction (0 to 1) of the round trips of the buckets, by nearest rank, in
// nanoseconds: the middle of its bucket; nothing when there are none.
std::optional<double> round_trip_at(const coarse_buckets& buckets, double fraction);

// A run's figures once a second: the last recent_points seconds as they came, for the live page,
// and the whole run for the report in at most most_points points: once it has more, each two
// neighbours become one, and every point from then on covers twice the seconds. The control thread
// samples; the HTTP server's thread reads: the one lock is theirs, never a device loop's.
class time_series {
 public:
  static constexpr std::size_t default_recent_points = 300;
  static constexpr std::size_t default_most_points = 3600;

  explicit time_series(std::vector<series_column> columns, bool round_trips,
                       std::size_t recent_points = default_recent_points,
                       std::size_t most_points = default_most_points);

  // One second's point from the run's totals so far (counts since the start, levels now, in the
  // order of the columns) and its round-trip histogram so far (null for none): the point holds
  // what changed since the sample before.
  void sample(std::int64_t second, std::span<const double> totals,
              const histogram* round_trips = nullptr);

  // Adds the points of another run, kept at resolution_s, as a merge of several processes'
  // summaries does: each into the point of its seconds. The points all then cover the coarsest
  // resolution of the runs, aligned to its multiples of the Unix clock, so that runs which started
  // at other times still add up second by second.
  void add_run(std::span<const series_point> points, std::int64_t resolution_s);

  const std::vector<series_column>& columns() const { return columns_; }
  bool has_round_trips() const { return round_trips_; }
  std::int64_t resolution_s() const;
  std::vector<series_point> whole_run() const;
  std::vector<series_point> recent() const;

 private:
  void keep(const series_point& point);
  void place(const series_point& point);
  void realign();

  const std::vector<series_column> columns_;
  const bool round_trips_;
  const std::size_t recent_points_;
  const std::size_t most_points_;
  mutable std::mutex mutex_;
  std::vector<double> last_totals_;
  histogram last_round_trips_;
  std::deque<series_point> recent_;
  std::vector<series_point> whole_;
  std::int64_t resolution_s_ = 1;
};

// The whole run as it is kept in the JSON summary, so that a merge can add several runs up, and
// read back: false, with the reason, for an object that is no such series or whose columns are
// not those of out.
nlohmann::ordered_json series_json(const time_series& series);
bool read_series_json(const nlohmann::ordered_json& json, time_series& out, std::string& why);

// What the charts draw of points: for each chart its title and its lines (a column per second or
// as its mean, and with round trips p50, p90 and p99 in microseconds, null for a second without
// one), over the points' start times in Unix milliseconds.
nlohmann::ordered_json chart_data(const time_series& series,
                                  const std::vector<series_point>& points);

}  // namespace rtusim::tools
