#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rtupoll/poll_stats.h"

namespace rtusim::rtupoll {

// A figure of the run that a threshold bounds: a round-trip percentile or the largest round trip
// (of good and late answers), or the share of requests that failed (poll errors of every kind per
// request sent) or got a good answer in time (good answers per request sent), in percent.
enum class threshold_figure { p50, p90, p99, max, errors, good };

enum class threshold_comparison { less, less_or_equal, greater, greater_or_equal };

// One --threshold, such as "p99<50ms" or "good>=99.9%".
struct threshold {
  std::string expression;  // as given
  threshold_figure figure = threshold_figure::p99;
  threshold_comparison comparison = threshold_comparison::less;
  double bound = 0;              // microseconds for a time, percent for a share
  std::string_view unit = "us";  // the unit the bound was given in, for the actual value shown
  double unit_us = 1;            // microseconds in that unit, for a time
};

// Reads one expression; returns an empty text, or why it is no threshold.
std::string read_threshold(std::string_view text, threshold& out);

// Each threshold judged against the figures. One whose figure cannot be had fails: a round trip
// with no answer that had one, a share with no request sent.
std::vector<threshold_result> judge_thresholds(std::span<const threshold> thresholds,
                                               const poll_stats& stats);

// The summary's lines for the thresholds, one each: "threshold p99<50ms: passed (12.3ms)".
std::string thresholds_text(std::span<const threshold_result> results);

// The exit status of a run with thresholds: 0 when each one passed, the output was written and,
// with --devices, that many devices had their polls; 1 otherwise. Without thresholds, as
// exit_status.
int judged_exit_status(const poll_stats& stats, std::span<const threshold_result> results);

}  // namespace rtusim::rtupoll
