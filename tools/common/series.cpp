/*
 * Keeps a run's figures as points over time and turns them into JSON and chart data. sample makes
 * one point from running totals and hands it to keep, which joins neighbours when the run grows
 * long. add_run takes finished points instead and lets place sort them onto a grid of
 * resolution_s_ seconds, with realign rebuilding that grid when the resolution grows. series_json
 * and read_series_json are the two ends of one format, the second feeding add_run. One mutex
 * guards the recent points, the whole run and the resolution.
 */
#include "tools/common/series.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace rtusim::tools {

namespace {

// A shift of 3 puts eight fine buckets into each coarse one. read_point also uses this count as
// the bound for indexes it accepts.
constexpr std::size_t coarse_count = histogram::bucket_count >> round_trip_shift;

// Merges two lists in one pass, which needs both sorted by index without duplicates, and gives a
// list of the same kind. {2:1, 5:3} and {5:4, 9:1} give {2:1, 5:7, 9:1}.
coarse_buckets add_buckets(const coarse_buckets& a, const coarse_buckets& b) {
  coarse_buckets sum;
  sum.reserve(a.size() + b.size());
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      sum.push_back(*i++);
    } else if (i == a.end() || j->first < i->first) {
      sum.push_back(*j++);
    } else {
      sum.emplace_back(i->first, i->second + j->second);
      ++i;
      ++j;
    }
  }
  return sum;
}

// What came into the histogram since the one before, a coarse bucket at a time.
coarse_buckets difference(const histogram& now, const histogram& before) {
  coarse_buckets buckets;
  for (std::size_t coarse = 0; coarse < coarse_count; ++coarse) {
    std::uint64_t count = 0;
    for (std::size_t k = coarse << round_trip_shift; k < (coarse + 1) << round_trip_shift; ++k) {
      // The subtraction is unsigned, so before must be an earlier state of the same histogram,
      // with no bucket larger than it is in now. Coarse bucket 2 sums the fine buckets 16 to 23.
      count += now.bucket(k) - before.bucket(k);
    }
    // Empty buckets are left out, which keeps a point small; the rising loop keeps the list
    // sorted.
    if (count > 0) buckets.emplace_back(static_cast<std::uint32_t>(coarse), count);
  }
  return buckets;
}

const char* measure_name(series_measure measure) {
  return measure == series_measure::count ? "count" : "level";
}

// Bounds no real run comes near, which keep sums and times far from overflowing.
constexpr std::int64_t latest_second = std::int64_t{1} << 40;
constexpr std::int64_t longest_span_s = std::int64_t{1} << 31;
constexpr double largest_value = 1e15;
constexpr std::uint64_t largest_count = 1'000'000'000'000'000;

bool read_point(const nlohmann::ordered_json& json, std::size_t columns, series_point& point,
                std::string& why) {
  // The reason is set ahead of the checks so that each early return carries it, and is cleared
  // only on success. On failure the point may be partly filled and is to be dropped.
  why = "a point is not [start, span, [values], [[bucket, count]...]]";
  if (!json.is_array() || json.size() != 4 || !json[0].is_number_integer() ||
      !json[1].is_number_integer() || !json[2].is_array() || json[2].size() != columns ||
      !json[3].is_array()) {
    return false;
  }
  point.start_s = json[0].get<std::int64_t>();
  point.span_s = json[1].get<std::int64_t>();
  if (point.start_s < 0 || point.start_s > latest_second || point.span_s < 1 ||
      point.span_s > longest_span_s) {
    return false;
  }
  for (const nlohmann::ordered_json& value : json[2]) {
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > largest_value) {
      return false;
    }
    point.values.push_back(value.get<double>());
  }
  for (const nlohmann::ordered_json& pair : json[3]) {
    // Indexes must rise strictly, as add_buckets relies on that order. The bound on the index is
    // checked before it is read as 32 bits.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned() || pair[0].get<std::uint64_t>() >= coarse_count ||
        pair[1].get<std::uint64_t>() > largest_count ||
        (!point.round_trips.empty() &&
         pair[0].get<std::uint32_t>() <= point.round_trips.back().first)) {
      return false;
    }
    point.round_trips.emplace_back(pair[0].get<std::uint32_t>(), pair[1].get<std::uint64_t>());
  }
  why.clear();
  return true;
}

}  // namespace

void series_point::add(const series_point& other) {
  // The end is worked out before start_s changes. The result spans both points and any gap between
  // them: [10, 11) and [12, 13) give start 10 and span 3.
  const std::int64_t end = std::max(start_s + span_s, other.start_s + other.span_s);
  start_s = std::min(start_s, other.start_s);
  span_s = end - start_s;
  for (std::size_t k = 0; k < values.size() && k < other.values.size(); ++k) {
    values[k] += other.values[k];
  }
  round_trips = add_buckets(round_trips, other.round_trips);
}

std::int64_t unix_second_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<double> round_trip_at(const coarse_buckets& buckets, double fraction) {
  std::uint64_t total = 0;
  for (const auto& [index, count] : buckets) total += count;
  if (total == 0) return std::nullopt;
  // With 4 round trips, 0.5 gives rank 2 and 0.99 gives rank 4. A fraction of 0 gives rank 0,
  // which the clamp below raises to the first.
  const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
  const std::uint64_t wanted = std::clamp<std::uint64_t>(rank, 1, total);
  std::uint64_t seen = 0;
  for (const auto& [index, count] : buckets) {
    seen += count;
    if (seen < wanted) continue;
    // Turns the coarse index back into its fine buckets: index 5 covers 40 to 47, and the result
    // is the middle between the low edge of 40 and the high edge of 47.
    const std::size_t first = std::size_t{index} << round_trip_shift;
    const std::size_t last = first + (std::size_t{1} << round_trip_shift) - 1;
    const auto low = static_cast<double>(histogram::bucket_low(first));
    const auto high =
        static_cast<double>(histogram::bucket_low(last) + histogram::bucket_width(last));
    return (low + high) / 2;
  }
  return std::nullopt;
}

// The limit is at least 2, since add_run doubles the resolution until the points fit and no
// doubling could bring a filled series down to 0 points. last_totals_ takes its size from
// columns_, which is declared, and so initialized, before it.
time_series::time_series(std::vector<series_column> columns, bool round_trips,
                         std::size_t recent_points, std::size_t most_points)
    : columns_(std::move(columns)),
      round_trips_(round_trips),
      recent_points_(recent_points),
      most_points_(std::max<std::size_t>(most_points, 2)),
      last_totals_(columns_.size(), 0.0) {}

void time_series::sample(std::int64_t second, std::span<const double> totals,
                         const histogram* round_trips) {
  series_point point{.start_s = second, .span_s = 1, .values = {}, .round_trips = {}};
  point.values.resize(columns_.size());
  for (std::size_t k = 0; k < columns_.size() && k < totals.size(); ++k) {
    // A count total of 10 and then 25 gives 15 for the second sample; a level of 25 stays 25. The
    // first sample is measured against zero.
    point.values[k] =
        columns_[k].measure == series_measure::count ? totals[k] - last_totals_[k] : totals[k];
    last_totals_[k] = totals[k];
  }
  if (round_trips_ && round_trips != nullptr) {
    point.round_trips = difference(*round_trips, last_round_trips_);
    last_round_trips_ = *round_trips;
  }
  // The totals and the histogram of the last sample are changed above without the lock, so only
  // one thread at a time may call sample.
  const std::lock_guard lock(mutex_);
  recent_.push_back(point);
  while (recent_.size() > recent_points_) recent_.pop_front();
  keep(point);
}

void time_series::add_run(std::span<const series_point> points, std::int64_t resolution_s) {
  const std::lock_guard lock(mutex_);
  // A coarser run raises the resolution before its points are placed; points of a finer run simply
  // fall into the wider ones already here.
  if (resolution_s > resolution_s_) {
    resolution_s_ = resolution_s;
    realign();
  }
  for (const series_point& point : points) place(point);
  // Points at 0, 1, 2 and 3 become two, at 0 and 2, when the resolution goes from 1 to 2. Points
  // far apart may not meet in one doubling, hence the loop.
  while (whole_.size() > most_points_) {
    resolution_s_ *= 2;
    realign();
  }
}

// A sample is the latest second: it joins the last point until that covers the resolution.
void time_series::keep(const series_point& point) {
  if (!whole_.empty() && whole_.back().span_s < resolution_s_) {
    whole_.back().add(point);
    return;
  }
  whole_.push_back(point);
  if (whole_.size() <= most_points_) return;
  // With a limit of 4, a fifth point leaves three, spanning 2, 2 and 1 seconds. The odd last one
  // is shorter than the new resolution, so the next sample joins it.
  std::vector<series_point> halved;
  halved.reserve(whole_.size() / 2 + 1);
  for (std::size_t k = 0; k < whole_.size(); k += 2) {
    halved.push_back(whole_[k]);
    if (k + 1 < whole_.size()) halved.back().add(whole_[k + 1]);
  }
  whole_ = std::move(halved);
  resolution_s_ *= 2;
}

// Into the point of the resolution's multiple that holds its start, made when there is none.
void time_series::place(const series_point& point) {
  // Rounds down to the grid: at a resolution of 60, a start of 125 gives 120. The search below
  // needs whole_ sorted by start, and inserting at the place found keeps it so.
  const std::int64_t start = point.start_s - point.start_s % resolution_s_;
  auto at = std::lower_bound(whole_.begin(), whole_.end(), start,
                             [](const series_point& p, std::int64_t s) { return p.start_s < s; });
  if (at == whole_.end() || at->start_s != start) {
    at = whole_.insert(at, series_point{.start_s = start,
                                        .span_s = resolution_s_,
                                        .values = std::vector<double>(columns_.size(), 0.0),
                                        .round_trips = {}});
  }
  // The whole point goes where its start lies, even if its seconds run past the end. add may widen
  // the span for that, so start and span are set back to the grid afterwards.
  at->add(point);
  at->start_s = start;
  at->span_s = resolution_s_;
}

// Regroups the points under resolution_s_, which must hold its new value before the call. They are
// moved out first because place fills whole_ again. The caller holds the mutex.
void time_series::realign() {
  std::vector<series_point> points = std::move(whole_);
  whole_.clear();
  for (const series_point& point : points) place(point);
}

std::int64_t time_series::resolution_s() const {
  const std::lock_guard lock(mutex_);
  return resolution_s_;
}

// Returns a copy, so the caller can go through the points without the lock while sampling goes on.
std::vector<series_point> time_series::whole_run() const {
  const std::lock_guard lock(mutex_);
  return whole_;
}

std::vector<series_point> time_series::recent() const {
  const std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

nlohmann::ordered_json series_json(const time_series& series) {
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (const series_column& c : series.columns()) {
    columns.push_back({{"name", c.name}, {"chart", c.chart}, {"measure", measure_name(c.measure)}});
  }
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  for (const series_point& p : series.whole_run()) {
    nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
    // The braces make a JSON array [index, count], the form read_point expects.
    for (const auto& [index, count] : p.round_trips) buckets.push_back({index, count});
    points.push_back({p.start_s, p.span_s, p.values, buckets});
  }
  return {{"columns", columns},
          {"resolution_s", series.resolution_s()},
          {"round_trip_shift", round_trip_shift},
          {"points", points}};
}

bool read_series_json(const nlohmann::ordered_json& json, time_series& out, std::string& why) {
  const auto columns = json.find("columns");
  const auto points = json.find("points");
  const auto shift = json.find("round_trip_shift");
  // Buckets grouped by another shift would mean other durations under the same index, so such a
  // series is refused.
  if (!json.is_object() || columns == json.end() || points == json.end() || !points->is_array() ||
      shift == json.end() || *shift != round_trip_shift) {
    why = "the series is not one of these programs'";
    return false;
  }
  // Names and measures must match in order, because values are added up by position. The chart
  // title is not compared, as it only decides where a line is drawn.
  bool same_columns = columns->is_array() && columns->size() == out.columns().size();
  for (std::size_t k = 0; same_columns && k < out.columns().size(); ++k) {
    const series_column& c = out.columns()[k];
    same_columns = (*columns)[k].value("name", "") == c.name &&
                   (*columns)[k].value("measure", "") == measure_name(c.measure);
  }
  if (!same_columns) {
    why = "the series has other columns";
    return false;
  }
  const auto resolution = json.find("resolution_s");
  if (resolution == json.end() || !resolution->is_number_integer() || *resolution < 1 ||
      *resolution > longest_span_s) {
    why = "the series has no \"resolution_s\"";
    return false;
  }
  // All points are read before out is touched, so one bad point leaves out as it was.
  std::vector<series_point> read;
  for (const nlohmann::ordered_json& p : *points) {
    series_point point;
    if (!read_point(p, out.columns().size(), point, why)) return false;
    read.push_back(std::move(point));
  }
  out.add_run(read, resolution->get<std::int64_t>());
  return true;
}

nlohmann::ordered_json chart_data(const time_series& series,
                                  const std::vector<series_point>& points) {
  nlohmann::ordered_json times = nlohmann::ordered_json::array();
  for (const series_point& p : points) times.push_back(p.start_s * 1000);
  nlohmann::ordered_json charts = nlohmann::ordered_json::array();
  // Finds the lines of a chart or adds the chart, so charts come in the order their titles first
  // appear. The reference is good only until the next chart is added, as that may move the array's
  // elements.
  const auto chart_named = [&charts](const std::string& title) -> nlohmann::ordered_json& {
    for (nlohmann::ordered_json& c : charts) {
      if (c["title"] == title) return c["lines"];
    }
    charts.push_back({{"title", title}, {"lines", nlohmann::ordered_json::array()}});
    return charts.back()["lines"];
  };
  const auto& columns = series.columns();
  for (std::size_t k = 0; k < columns.size(); ++k) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const series_point& p : points) {
      // Dividing by the span gives a rate for a count and a mean for a level: 120 requests over 60
      // seconds are drawn as 2. Each point needs a value for every column of the series.
      values.push_back(p.values[k] / static_cast<double>(p.span_s));
    }
    chart_named(columns[k].chart).push_back({{"name", columns[k].name}, {"values", values}});
  }
  if (series.has_round_trips()) {
    nlohmann::ordered_json& lines = chart_named("round trip (us)");
    for (const auto& [name, fraction] :
         {std::pair{"p50", 0.50}, std::pair{"p90", 0.90}, std::pair{"p99", 0.99}}) {
      nlohmann::ordered_json values = nlohmann::ordered_json::array();
      for (const series_point& p : points) {
        const std::optional<double> ns = round_trip_at(p.round_trips, fraction);
        // Rounds nanoseconds to a tenth of a microsecond: 12345 becomes 12.3. The null for a point
        // without round trips keeps the line as long as the list of times.
        values.push_back(ns ? nlohmann::ordered_json(std::round(*ns / 100) / 10)
                            : nlohmann::ordered_json());
      }
      lines.push_back({{"name", name}, {"values", values}});
    }
  }
  return {{"t", times}, {"resolution_s", series.resolution_s()}, {"charts", charts}};
}

}  // namespace rtusim::tools
