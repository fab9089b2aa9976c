#include "tools/rtupoll/poll_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace rtusim::rtupoll {

std::string_view poll_error_name(poll_error error) {
  static constexpr std::array<std::string_view, poll_error_kinds> names = {
      "short answer", "no answer", "wrong unit", "wrong function", "bad byte count",
      "bad crc",      "exception", "unexpected", "closed"};
  return names[static_cast<std::size_t>(error)];
}

long poll_stats::error_total() const {
  return std::accumulate(errors.begin(), errors.end(), 0L);
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                   samples.end());
  return samples[index];
}

std::string summary_text(const poll_stats& stats) {
  std::string text = "summary\n";
  text += "devices: " + std::to_string(stats.devices_seen) + " (" +
          std::to_string(stats.devices_failed) + " failed, " +
          std::to_string(stats.logins_refused) + " refused at login)\n";
  text += "requests: " + std::to_string(stats.requests) + "\n";
  text += "good answers: " + std::to_string(stats.good) + "\n";
  text += "errors: " + std::to_string(stats.error_total()) + " (";
  for (std::size_t k = 0; k < poll_error_kinds; ++k) {
    if (k > 0) text += ", ";
    text += std::string(poll_error_name(static_cast<poll_error>(k))) + " " +
            std::to_string(stats.errors[k]);
  }
  text += ")\n";
  text += "heartbeats: " + std::to_string(stats.heartbeats) + "\n";
  char line[128];
  std::snprintf(line, sizeof line, "round trip: p50 %.1f us, p99 %.1f us, max %.1f us\n",
                percentile(stats.round_trips_us, 0.50), percentile(stats.round_trips_us, 0.99),
                percentile(stats.round_trips_us, 1.0));
  text += line;
  return text;
}

int exit_status(const poll_stats& stats) {
  const bool all_good =
      stats.error_total() == 0 && stats.devices_failed == 0 && stats.good == stats.requests;
  return all_good ? 0 : 1;
}

}  // namespace rtusim::rtupoll
