/*
 * Turns threshold expressions into bounds and judges a finished run's figures against them. The
 * name, sign and unit tables drive the reading, which splits the text into figure, comparison,
 * number and unit and stores times in microseconds and shares in percent. Judging converts the
 * measured figures to those same scales, compares, and records a verdict with a printable value.
 * The summary text and the exit status are then both derived from those results, so judging has to
 * come first.
 */
#include "tools/rtupoll/thresholds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace rtusim::rtupoll {

namespace {

struct figure_name {
  std::string_view name;
  threshold_figure figure;
  double fraction;  // of the round trips, for a time
};

constexpr figure_name figure_names[] = {
    {"p50", threshold_figure::p50, 0.50},    {"p90", threshold_figure::p90, 0.90},
    {"p99", threshold_figure::p99, 0.99},    {"max", threshold_figure::max, 1.0},
    {"errors", threshold_figure::errors, 0}, {"good", threshold_figure::good, 0},
};

struct comparison_name {
  std::string_view sign;
  threshold_comparison comparison;
};

// The two-character signs first, so that "<=" is not read as "<" and a value starting with "=".
constexpr comparison_name comparison_names[] = {
    {"<=", threshold_comparison::less_or_equal},
    {">=", threshold_comparison::greater_or_equal},
    {"<", threshold_comparison::less},
    {">", threshold_comparison::greater},
};

struct unit_scale {
  std::string_view unit;
  double microseconds;
};

constexpr unit_scale time_units[] = {{"us", 1}, {"ms", 1e3}, {"s", 1e6}};

// Whatever is not listed here counts as a time, so a new share figure must be added or it would be
// looked up among the round trips.
bool is_time(threshold_figure figure) {
  return figure != threshold_figure::errors && figure != threshold_figure::good;
}

const figure_name& name_of(threshold_figure figure) {
  // The result is dereferenced without an end check, which holds only while each enumerator has a
  // row in figure_names.
  return *std::find_if(std::begin(figure_names), std::end(figure_names),
                       [figure](const figure_name& f) { return f.figure == figure; });
}

bool holds(threshold_comparison comparison, double actual, double bound) {
  switch (comparison) {
    case threshold_comparison::less:
      return actual < bound;
    case threshold_comparison::less_or_equal:
      return actual <= bound;
    case threshold_comparison::greater:
      return actual > bound;
    case threshold_comparison::greater_or_equal:
      return actual >= bound;
  }
  return false;
}

// A value in the unit its threshold was given in: "12.35ms", "0.052%".
std::string shown_in(double value, std::string_view unit) {
  const int decimals = unit == "%" || unit == "s" ? 3 : unit == "ms" ? 2 : 1;
  char text[64];
  // snprintf cuts a longer number to 63 characters rather than overrunning the buffer.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text + std::string(unit);
}

}  // namespace

std::string read_threshold(std::string_view text, threshold& out) {
  const std::string quoted = "--threshold \"" + std::string(text) + "\": ";
  // Dropping blanks makes "p99 < 50 ms" read like "p99<50ms"; the error text and the stored
  // expression keep the original spacing.
  std::string compact;
  for (const char c : text) {
    if (c != ' ' && c != '\t') compact += c;
  }
  const std::string_view rest(compact);
  const std::size_t sign = rest.find_first_of("<>=");
  // Without a sign, npos makes the whole text the figure, so a bare "p99" passes the name lookup
  // and is refused at the comparison instead.
  const std::string_view figure = rest.substr(0, sign);
  const auto named = std::find_if(std::begin(figure_names), std::end(figure_names),
                                  [figure](const figure_name& f) { return f.name == figure; });
  if (named == std::end(figure_names)) {
    return quoted + "no figure \"" + std::string(figure) +
           "\"; one of p50, p90, p99, max (a round trip) or errors, good (a share of the "
           "requests), then <, <=, > or >= and the bound, such as p99<50ms or errors<0.1%";
  }
  const std::string_view after = sign == std::string_view::npos ? "" : rest.substr(sign);
  const auto compared =
      std::find_if(std::begin(comparison_names), std::end(comparison_names),
                   [after](const comparison_name& c) { return after.starts_with(c.sign); });
  if (compared == std::end(comparison_names)) {
    return quoted + "after " + std::string(figure) + " comes <, <=, > or >=";
  }
  const std::string_view value = after.substr(compared->sign.size());
  double number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Whatever follows the number is the unit: "good>=99.9%" leaves "99.9%" after the sign, hence
  // 99.9 and "%".
  const std::string_view unit(end, static_cast<std::size_t>(value.data() + value.size() - end));
  const bool time = is_time(named->figure);
  const char* const wanted = time ? "a time with its unit, us, ms or s, such as 50ms"
                                  : "a percentage from 0 to 100 with %, such as 0.1%";
  // from_chars also accepts "inf", "nan" and a minus sign, so finiteness and sign need their own
  // tests.
  if (error != std::errc() || end == value.data() || !std::isfinite(number) || number < 0) {
    return quoted + std::string(figure) + " is bounded by " + wanted;
  }
  // From here out is overwritten, though a wrong unit can still be refused below; its contents
  // count only when the returned text is empty.
  out = {};
  out.expression = std::string(text);
  out.figure = named->figure;
  out.comparison = compared->comparison;
  if (time) {
    const auto scale = std::find_if(std::begin(time_units), std::end(time_units),
                                    [unit](const unit_scale& u) { return u.unit == unit; });
    if (scale == std::end(time_units))
      return quoted + std::string(figure) + " is bounded by " + wanted;
    // "50ms" becomes 50 * 1e3 = 50000 microseconds.
    out.bound = number * scale->microseconds;
    // Taken from the table, whose literals outlive the call; the local unit views compact, which
    // is destroyed on return.
    out.unit = scale->unit;
    out.unit_us = scale->microseconds;
  } else {
    if (unit != "%" || number > 100)
      return quoted + std::string(figure) + " is bounded by " + wanted;
    out.bound = number;
    out.unit = "%";
  }
  return "";
}

std::vector<threshold_result> judge_thresholds(std::span<const threshold> thresholds,
                                               const poll_stats& stats) {
  std::vector<threshold_result> results;
  for (const threshold& t : thresholds) {
    threshold_result& result = results.emplace_back();
    result.expression = t.expression;
    if (is_time(t.figure)) {
      if (stats.round_trips.count() == 0) {
        result.actual = "no answers";
        // Skips the comparison, leaving passed at its initial value.
        continue;
      }
      const double ns = static_cast<double>(stats.round_trips.value_at(name_of(t.figure).fraction));
      const double us = ns / 1000;
      // The unrounded figure is compared, so 50.001 ms fails "<=50ms" even though it is shown as
      // "50.00ms".
      result.passed = holds(t.comparison, us, t.bound);
      result.actual = shown_in(us / t.unit_us, t.unit);
      continue;
    }
    if (stats.requests == 0) {
      result.actual = "no requests";
      continue;
    }
    const long part = t.figure == threshold_figure::good ? stats.good : stats.error_total();
    // One error in 1920 requests gives 0.0521 percent, shown as "0.052%"; the zero test above
    // keeps this division defined.
    const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(stats.requests);
    result.passed = holds(t.comparison, percent, t.bound);
    result.actual = shown_in(percent, "%");
  }
  return results;
}

std::string thresholds_text(std::span<const threshold_result> results) {
  std::string text;
  for (const threshold_result& r : results) {
    text += "threshold " + r.expression + ": " + (r.passed ? "passed" : "failed") + " (" +
            r.actual + ")\n";
  }
  return text;
}

int judged_exit_status(const poll_stats& stats, std::span<const threshold_result> results) {
  // all_of is true for an empty range, so a run without thresholds must leave here to get its
  // ordinary status.
  if (results.empty()) return exit_status(stats);
  const bool passed = std::all_of(results.begin(), results.end(),
                                  [](const threshold_result& r) { return r.passed; });
  const bool complete = stats.devices_completed >= stats.devices_wanted;
  return passed && complete && !stats.output_failed ? 0 : 1;
}

}  // namespace rtusim::rtupoll
