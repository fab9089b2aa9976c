#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rtusim::rtupoll {

// What can go wrong with one poll, or with bytes that came without one.
enum class poll_error {
  short_answer,  // part of an answer came, the rest not within the timeout
  no_answer,     // nothing came within the timeout
  wrong_unit,
  wrong_function,
  bad_byte_count,
  bad_crc,
  exception,   // the device answered with a Modbus exception
  unexpected,  // bytes that answer no request
  closed,      // the device left with the request outstanding
};

inline constexpr std::size_t poll_error_kinds = 9;

std::string_view poll_error_name(poll_error error);

struct poll_stats {
  long devices_seen = 0;    // devices that logged in
  long devices_failed = 0;  // devices that left before their polls were done
  long logins_refused = 0;  // connections closed at the login
  long requests = 0;
  long good = 0;
  long heartbeats = 0;
  std::array<long, poll_error_kinds> errors{};
  std::vector<double> round_trips_us;

  void count(poll_error error) { ++errors[static_cast<std::size_t>(error)]; }
  long error_total() const;
};

// The value at the fraction (0 to 1) of the sorted samples, by nearest rank; 0 when there are none.
double percentile(std::vector<double> samples, double fraction);

// The summary printed when rtupoll stops.
std::string summary_text(const poll_stats& stats);

// The exit status for the run: 0 only when every poll got a good answer and no device failed.
int exit_status(const poll_stats& stats);

}  // namespace rtusim::rtupoll
