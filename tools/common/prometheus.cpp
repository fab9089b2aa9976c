/*
 * Builds a metrics page by appending to one string, text_, which only grows, so the order of the
 * calls is the order of the output. A family's header therefore has to be written before its
 * samples, and its samples before the next family. Single figures go through sample or
 * sample_real, and both leave the name and labels to labelled. Both histogram methods end in
 * histogram_lines, which makes one pass for the running bucket counts and a second for the
 * estimated sum.
 */
#include "tools/common/prometheus.h"

#include <cstdio>

#include "platform/platform.h"
#include "tools/common/version.h"

namespace rtusim::tools {

namespace {

// Nanoseconds as seconds in decimal, exactly: 16384 gives 0.000016384.
std::string seconds_text(std::uint64_t ns) {
  // Adding 1000000000 keeps the leading zeros: 16384 becomes "1000016384", and dropping its first
  // digit leaves "000016384". For whole seconds the loop below removes every digit, and no decimal
  // point is written.
  std::string fraction = std::to_string(ns % 1000000000 + 1000000000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string text = std::to_string(ns / 1000000000);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

void append_escaped(std::string& text, std::string_view value) {
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == ' ') {
      text += '_';
    } else {
      text += c;
    }
  }
}

}  // namespace

void exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += help;
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void exposition::labelled(std::string_view name, std::initializer_list<metric_label> labels) {
  text_ += name;
  // Without labels the name stands alone, with no empty braces.
  if (labels.size() == 0) return;
  text_ += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    text_ += label;
    text_ += "=\"";
    append_escaped(text_, value);
    text_ += '"';
  }
  text_ += '}';
}

void exposition::sample(std::string_view name, std::uint64_t value,
                        std::initializer_list<metric_label> labels) {
  labelled(name, labels);
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
}

void exposition::sample_real(std::string_view name, double value,
                             std::initializer_list<metric_label> labels) {
  labelled(name, labels);
  char text[64];
  // Fifteen significant digits leave a start time of ten whole digits five decimals; the default
  // six would round it by thousands of seconds.
  std::snprintf(text, sizeof text, " %.15g\n", value);
  text_ += text;
}

void exposition::program_figures(std::string_view program) {
  const std::string build_info = std::string(program) + "_build_info";
  family(build_info, "gauge", "Always 1; the version of the program in its label.");
  sample(build_info, 1, {{"version", project_version()}});
  const platform::process_usage usage = platform::process_usage_now();
  // Each process figure is optional, and its header is written inside the same test, so a figure
  // the platform cannot tell leaves no family without samples.
  if (usage.cpu_seconds) {
    family("process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    sample_real("process_cpu_seconds_total", *usage.cpu_seconds);
  }
  if (usage.resident_bytes) {
    family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample("process_resident_memory_bytes", *usage.resident_bytes);
  }
  if (usage.open_descriptors) {
    family("process_open_fds", "gauge", "Number of open file descriptors.");
    sample("process_open_fds", *usage.open_descriptors);
  }
  if (usage.start_time) {
    family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    sample_real("process_start_time_seconds", *usage.start_time);
  }
}

void exposition::histogram_seconds(std::string_view name, std::string_view help,
                                   const histogram& h) {
  family(name, "histogram", help);
  histogram_lines(name, h, nullptr);
}

void exposition::histogram_samples(std::string_view name, const histogram& h, metric_label label) {
  histogram_lines(name, h, &label);
}

// An initializer_list cannot be joined to another at run time, so each combination is spelled out.
// With a label given, others may hold one entry at most, since just its first is passed on.
void exposition::sample_with(std::string_view name, std::uint64_t value, const metric_label* label,
                             std::initializer_list<metric_label> others) {
  if (label == nullptr) {
    sample(name, value, others);
  } else if (others.size() == 0) {
    sample(name, value, {*label});
  } else {
    sample(name, value, {*label, *others.begin()});
  }
}

void exposition::histogram_lines(std::string_view name, const histogram& h,
                                 const metric_label* label) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t below = 0;
  std::size_t next = 0;
  double sum_ns = 0;
  for (int power = first_bucket_power; power <= last_bucket_power; ++power) {
    const std::uint64_t edge = std::uint64_t{1} << power;
    // next and below carry on from one edge to the next, so each histogram bucket is added once
    // and every line includes the counts of the lines before it. The bucket that begins at the
    // edge is left for the next line.
    for (const std::size_t end = histogram::bucket_of(edge); next < end; ++next) {
      below += h.bucket(next);
    }
    const std::string le = seconds_text(edge);
    sample_with(bucket, below, label, {{"le", le}});
  }
  for (std::size_t k = 0; k < histogram::bucket_count; ++k) {
    if (h.bucket(k) == 0) continue;
    // The middle of the whole nanoseconds a bucket covers: a low of 100 and a width of 4 cover 100
    // to 103, so 101.5. A width of 1 gives the value itself. Buckets above the last edge count
    // here too.
    const double middle = static_cast<double>(histogram::bucket_low(k)) +
                          static_cast<double>(histogram::bucket_width(k) - 1) / 2;
    sum_ns += middle * static_cast<double>(h.bucket(k));
  }
  // This line and _count both take h.count(), so they agree, and round trips above the last edge
  // show up here.
  sample_with(bucket, h.count(), label, {{"le", "+Inf"}});
  char sum[64];
  std::snprintf(sum, sizeof sum, "%.9g", sum_ns / 1e9);
  if (label == nullptr) {
    labelled(std::string(name) + "_sum", {});
  } else {
    labelled(std::string(name) + "_sum", {*label});
  }
  text_ += ' ';
  text_ += sum;
  text_ += '\n';
  sample_with(std::string(name) + "_count", h.count(), label, {});
}

}  // namespace rtusim::tools
