#pragma once

// What the fleet benchmark's programs agree on: the bench server's figures and the line it
// reports them in, the login the fleets give, and the clock their times are read on.

#include <array>
#include <cstdint>
#include <string>

#include "tools/common/histogram.h"

namespace rtusim::bench {

using round_trip_histogram = tools::histogram;
// The buckets of tools::histogram as plain counts, so that threads can bump them without a lock and
// snapshots can be sent between processes and taken from each other.
using histogram_counts = std::array<std::uint64_t, round_trip_histogram::bucket_count>;

// The value at the fraction of the counted values (see value_at); 0 when none.
double histogram_percentile(const histogram_counts& counts, double fraction);

// The code every device logs in with, and the parser name it gives.
inline constexpr const char* auth_code = "code";
inline constexpr const char* parser_name = "bench";

// The monotonic clock in nanoseconds, the same in every process of the machine, so that the times
// of the servers' reports can be taken from each other.
std::int64_t now_ns();

// What a bench server has seen since it started: counters that only grow, so that two snapshots
// give the figures of the time between them, and several servers' figures add up.
struct server_snapshot {
  std::int64_t now_ns = 0;
  std::int64_t first_accept_ns = 0;  // 0 until a device connects
  std::int64_t last_login_ns = 0;
  std::uint64_t accepted = 0;
  std::uint64_t logins = 0;
  std::uint64_t refused = 0;  // connections closed at a malformed login or a wrong code
  std::uint64_t closed = 0;   // logged-in devices that left
  std::uint64_t answers = 0;
  std::uint64_t bad = 0;  // answers that failed the master's checks
  std::uint64_t heartbeats = 0;
  std::uint64_t unexpected = 0;  // bytes that answer no request
  std::uint64_t repeated_ids = 0;
  std::uint64_t id_low = 0, id_high = 0;  // the numbers the device ids end with; 0 for none
  histogram_counts histogram{};

  std::uint64_t live() const { return logins - closed; }

  void add(const server_snapshot& other) {
    now_ns = std::max(now_ns, other.now_ns);
    if (other.first_accept_ns != 0 &&
        (first_accept_ns == 0 || other.first_accept_ns < first_accept_ns)) {
      first_accept_ns = other.first_accept_ns;
    }
    last_login_ns = std::max(last_login_ns, other.last_login_ns);
    accepted += other.accepted;
    logins += other.logins;
    refused += other.refused;
    closed += other.closed;
    answers += other.answers;
    bad += other.bad;
    heartbeats += other.heartbeats;
    unexpected += other.unexpected;
    repeated_ids += other.repeated_ids;
    if (other.id_low != 0 && (id_low == 0 || other.id_low < id_low)) id_low = other.id_low;
    id_high = std::max(id_high, other.id_high);
    for (std::size_t k = 0; k < histogram.size(); ++k) histogram[k] += other.histogram[k];
  }
};

// "stats" and the figures, on one line with its line end; parse_snapshot reads it back.
std::string format_snapshot(const server_snapshot& s);
bool parse_snapshot(const std::string& line, server_snapshot& s);

}  // namespace rtusim::bench
