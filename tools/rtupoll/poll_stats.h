#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/histogram.h"

namespace rtusim::rtupoll {

using tools::histogram;

// What can go wrong with one poll, or with bytes that came without one.
enum class poll_error {
  short_answer,  // part of an answer came, the rest not in time
  no_answer,     // nothing came in time
  late,          // a good answer, but after the timeout
  wrong_unit,
  wrong_function,
  bad_byte_count,
  bad_crc,
  exception,   // the device answered with a Modbus exception
  unexpected,  // bytes that answer no request; the only kind that is not the end of a poll
  closed,      // the device left with the request outstanding
  // Modbus TCP only, and shown only when they happened:
  wrong_transaction,  // an answer whose transaction id no outstanding request has
  bad_frame,          // a header with a wrong protocol id or a length out of range
};

inline constexpr std::size_t poll_error_kinds = static_cast<std::size_t>(poll_error::bad_frame) + 1;
// The kinds before these are in every summary, as they were before the TCP framing.
inline constexpr std::size_t tcp_error_kinds_from =
    static_cast<std::size_t>(poll_error::wrong_transaction);

std::string_view poll_error_name(poll_error error);

// The figures of one step of a poll plan, with what the step asks, so that a summary read back
// alone says what was polled.
struct step_stats {
  std::string name;
  int function = 0;
  int unit = 0;
  long address = 0;
  long quantity = 0;
  double interval_s = 0;
  long requests = 0;
  long good = 0;    // answers that passed every check in time
  long errors = 0;  // poll errors that ended one of its requests
  histogram round_trips;

  bool same_step(const step_stats& other) const;
};

// The figures of a run, or of one event loop of it: counters and a histogram only, so they take
// the same room after an hour as after a second, and several add up to the figures of them all.
// Every request ends as a good answer, one poll error, or abandoned.
struct poll_stats {
  long devices_seen = 0;       // devices that logged in
  long devices_failed = 0;     // devices that left or were dropped before their polls were done
  long devices_completed = 0;  // devices that had all their polls
  long devices_wanted = 0;     // --devices: how many were to complete; 0 without
  long logins_refused = 0;     // connections closed at the login
  long requests = 0;
  long good = 0;
  long abandoned = 0;  // requests still outstanding when the run ended at once
  long heartbeats = 0;
  long heartbeats_not_shown = 0;  // beyond one a second per device: counted, not logged
  std::array<long, poll_error_kinds> errors{};
  long connections = 0;      // accepted, turned away included
  long turned_away = 0;      // closed at once: --max-devices were held
  long accept_failures = 0;  // the system could not accept, for want of descriptors most often
  long devices_dropped = 0;  // closed after --drop-after unanswered polls in a row
  long tls_handshakes_failed = 0;  // connections closed at a TLS handshake that failed or stalled
  long log_lines_dropped = 0;      // the log's reader was too slow: counted, not written
  long transcript_lines_dropped = 0;  // the transcript's disk was too slow
  long bytes_in = 0;
  long bytes_out = 0;
  bool output_failed = false;     // a write of the log or the summary failed
  histogram round_trips;          // nanoseconds, of good and late answers
  double duration_s = 0;          // from listening to the end; the longest, for several runs
  std::vector<step_stats> steps;  // with a poll plan, one per step; empty without

  void count(poll_error error) { ++errors[static_cast<std::size_t>(error)]; }
  long error_total() const;
  // Adds the figures of a run of the same plan (steps are added by their place).
  void add(const poll_stats& other);
};

// One --threshold judged at the end of a run.
struct threshold_result {
  std::string expression;
  std::string actual;  // the figure in the threshold's unit, or why there is none
  bool passed = false;
};

// The value at the fraction (0 to 1) of the sorted samples, by nearest rank; 0 when there are none.
double percentile(std::vector<double> samples, double fraction);

// The summary printed when rtupoll stops.
std::string summary_text(const poll_stats& stats);

// The exit status for the run: 0 only when at least one request went out, every one got a good
// answer in time, no device failed, no bytes came unexpected, with --devices that many devices had
// all their polls, and the output was written; 1 otherwise.
int exit_status(const poll_stats& stats);

// The figures as JSON, and read back from it: the counters by name and the histogram's buckets,
// so that the summaries of several rtupolls can be added up. Reading gives nothing for a text that
// is not such a summary, with the reason in why.
// With thresholds, the JSON holds them judged.
std::string summary_json(const poll_stats& stats);
std::string summary_json(const poll_stats& stats, std::span<const threshold_result> thresholds);
std::optional<poll_stats> read_summary_json(std::string_view text, std::string& why);

}  // namespace rtusim::rtupoll
