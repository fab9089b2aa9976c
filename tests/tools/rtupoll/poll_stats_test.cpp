#include "tools/rtupoll/poll_stats.h"

#include <gtest/gtest.h>

namespace rtusim::rtupoll {
namespace {

TEST(percentile, nearest_rank) {
  std::vector<double> samples;
  for (int k = 100; k >= 1; --k) samples.push_back(k);
  EXPECT_EQ(percentile(samples, 0.50), 50);
  EXPECT_EQ(percentile(samples, 0.99), 99);
  EXPECT_EQ(percentile(samples, 1.0), 100);
  EXPECT_EQ(percentile({7}, 0.5), 7);
  EXPECT_EQ(percentile({}, 0.5), 0);
}

TEST(exit_status, zero_only_when_every_poll_was_good) {
  poll_stats stats;
  stats.requests = 3;
  stats.good = 3;
  EXPECT_EQ(exit_status(stats), 0);
  stats.heartbeats = 2;
  stats.logins_refused = 1;
  EXPECT_EQ(exit_status(stats), 0) << "heartbeats and refused logins are no failed polls";

  poll_stats unanswered = stats;
  unanswered.requests = 4;
  EXPECT_EQ(exit_status(unanswered), 1);
  poll_stats unexpected = stats;
  unexpected.count(poll_error::unexpected);
  EXPECT_EQ(exit_status(unexpected), 1);
  poll_stats failed_device = stats;
  failed_device.devices_failed = 1;
  EXPECT_EQ(exit_status(failed_device), 1);
}

TEST(summary_text, shows_every_figure) {
  poll_stats stats;
  stats.devices_seen = 2;
  stats.devices_failed = 1;
  stats.logins_refused = 3;
  stats.requests = 10;
  stats.good = 7;
  stats.heartbeats = 4;
  stats.count(poll_error::bad_crc);
  stats.count(poll_error::bad_crc);
  stats.count(poll_error::no_answer);
  stats.round_trips_us = {100, 200, 300};
  EXPECT_EQ(
      summary_text(stats),
      "summary\n"
      "devices: 2 (1 failed, 3 refused at login)\n"
      "requests: 10\n"
      "good answers: 7\n"
      "errors: 3 (short answer 0, no answer 1, wrong unit 0, wrong function 0, bad byte count "
      "0, bad crc 2, exception 0, unexpected 0, closed 0)\n"
      "heartbeats: 4\n"
      "round trip: p50 200.0 us, p99 300.0 us, max 300.0 us\n");
}

}  // namespace
}  // namespace rtusim::rtupoll
