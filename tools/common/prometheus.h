#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tools/common/histogram.h"

namespace rtusim::tools {

// A label of a sample: name and value, the value escaped as the text format asks and written in
// snake_case, each space as '_' ("short answer" gives short_answer).
using metric_label = std::pair<std::string_view, std::string_view>;

// Figures in Prometheus's text exposition format (version 0.0.4), made of plain counters and
// histograms, with no I/O: what a scrape of /metrics returns.
class exposition {
 public:
  // Starts a family of samples: its # HELP and # TYPE lines ("counter" or "gauge").
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::uint64_t value,
              std::initializer_list<metric_label> labels = {});
  // A figure that need not be whole: seconds, say.
  void sample_real(std::string_view name, double value,
                   std::initializer_list<metric_label> labels = {});

  // What every exporter shows of itself: PROGRAM_build_info{version="..."} 1, and the standard
  // process_* figures (CPU seconds, resident memory, open descriptors, start time) that the
  // platform can tell.
  void program_figures(std::string_view program);

  // Round trips of a histogram as a Prometheus histogram in seconds, over fixed buckets: the
  // powers of two from 2^14 ns (16 us) to 2^34 ns (17 s), each a bucket edge of the histogram, so
  // that the counts are exact and those of several processes add up. The sum is taken from the
  // middles of the buckets (within 0.4 %), the histogram keeping no sum.
  void histogram_seconds(std::string_view name, std::string_view help, const histogram& h);
  // The samples of one histogram of a family of several, told apart by one label (rtupoll's
  // round trips by step); the family is started with family(name, "histogram", help).
  void histogram_samples(std::string_view name, const histogram& h, metric_label label);

  const std::string& text() const { return text_; }

 private:
  void labelled(std::string_view name, std::initializer_list<metric_label> labels);
  void histogram_lines(std::string_view name, const histogram& h, const metric_label* label);
  // A sample with the label, when there is one, before the others.
  void sample_with(std::string_view name, std::uint64_t value, const metric_label* label,
                   std::initializer_list<metric_label> others);

  std::string text_;
};

// The content type of the text format, for an HTTP answer.
inline constexpr const char* prometheus_content_type = "text/plain; version=0.0.4; charset=utf-8";

// The powers of two that are the upper edges of histogram_seconds's buckets, in nanoseconds.
inline constexpr int first_bucket_power = 14;
inline constexpr int last_bucket_power = 34;

}  // namespace rtusim::tools
