/*
 * Turns a server's figures into one line of text and back, and computes percentiles from plain
 * bucket counts. format_snapshot and parse_snapshot must name the figures in the same order, since
 * the line carries no names for them.
 */
#include "bench/fleet_protocol.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace rtusim::bench {

double histogram_percentile(const histogram_counts& counts, double fraction) {
  round_trip_histogram h;
  std::size_t first = counts.size();
  std::size_t last = 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] == 0) continue;
    h.add_to_bucket(k, counts[k]);
    first = std::min(first, k);
    last = k;
  }
  if (first == counts.size()) return 0;
  // Plain counts do not keep the exact least and greatest value, so the range runs from the low
  // edge of the first used bucket to the last value of the last one.
  h.set_range(
      round_trip_histogram::bucket_low(first),
      round_trip_histogram::bucket_low(last) + round_trip_histogram::bucket_width(last) - 1);
  return static_cast<double>(h.value_at(fraction));
}

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::string format_snapshot(const server_snapshot& s) {
  std::string line = "stats";
  for (const std::int64_t v : {s.now_ns, s.first_accept_ns, s.last_login_ns}) {
    line += ' ' + std::to_string(v);
  }
  for (const std::uint64_t v : {s.accepted, s.logins, s.refused, s.closed, s.answers, s.bad,
                                s.heartbeats, s.unexpected, s.repeated_ids, s.id_low, s.id_high}) {
    line += ' ' + std::to_string(v);
  }
  for (std::size_t k = 0; k < s.histogram.size(); ++k) {
    // Empty buckets are left out to keep the line short; 3 values in bucket 12 become "12:3".
    if (s.histogram[k] != 0) line += ' ' + std::to_string(k) + ':' + std::to_string(s.histogram[k]);
  }
  return line + '\n';
}

bool parse_snapshot(const std::string& line, server_snapshot& s) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word != "stats") return false;
  in >> s.now_ns >> s.first_accept_ns >> s.last_login_ns >> s.accepted >> s.logins >> s.refused >>
      s.closed >> s.answers >> s.bad >> s.heartbeats >> s.unexpected >> s.repeated_ids >>
      s.id_low >> s.id_high;
  if (!in) return false;
  // The line names only the used buckets, so old counts in a reused snapshot would otherwise
  // remain.
  s.histogram.fill(0);
  while (in >> word) {
    const std::size_t colon = word.find(':');
    if (colon == std::string::npos) return false;
    const auto bucket = std::strtoull(word.c_str(), nullptr, 10);
    // The index comes from text, so it is checked before it selects an array element.
    if (bucket >= s.histogram.size()) return false;
    s.histogram[bucket] = std::strtoull(word.c_str() + colon + 1, nullptr, 10);
  }
  return true;
}

}  // namespace rtusim::bench
