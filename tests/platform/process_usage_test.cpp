// The process's own figures, read alike on every platform.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "platform/platform.h"

namespace rtusim {
namespace {

// Spends about this much CPU time, or more.
void spend_cpu(double seconds) {
  const double start = platform::process_usage_now().cpu_seconds.value_or(0);
  volatile std::uint64_t sink = 0;
  while (platform::process_usage_now().cpu_seconds.value_or(1e9) < start + seconds) {
    for (int k = 0; k < 100000; ++k) sink = sink + static_cast<std::uint64_t>(k);
  }
}

TEST(process_usage_now, tells_the_cpu_time_memory_and_start_of_this_process) {
  const platform::process_usage before = platform::process_usage_now();
  ASSERT_TRUE(before.cpu_seconds && before.resident_bytes && before.start_time &&
              before.open_descriptors);
  spend_cpu(0.05);
  const platform::process_usage after = platform::process_usage_now();
  EXPECT_GE(*after.cpu_seconds, *before.cpu_seconds + 0.05);
  EXPECT_GT(*after.resident_bytes, 1024U * 1024U);
  // This test program started a moment ago, and its start stays where it was.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*before.start_time, now + 1);
  EXPECT_GT(*before.start_time, now - 3600);
  EXPECT_DOUBLE_EQ(*after.start_time, *before.start_time);
}

}  // namespace
}  // namespace rtusim
