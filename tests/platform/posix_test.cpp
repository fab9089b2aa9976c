// The POSIX side of the platform calls whose effect shows inside the process.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace rtusim {
namespace {

TEST(hide_secret_argument, overwrites_each_character_of_the_argument_and_nothing_after_it) {
  struct secret_case {
    const char* name;
    std::string argument;
  };
  for (const secret_case& c :
       {secret_case{"a code", "s3cret"}, secret_case{"one letter", "k"},
        secret_case{"with a space", "two words"}, secret_case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    // The argument vector holds the arguments one after another, each ended by a NUL.
    std::string vector = c.argument + '\0' + "next" + '\0';
    platform::hide_secret_argument(vector.data());
    EXPECT_EQ(vector, std::string(c.argument.size(), 'x') + '\0' + "next" + '\0');
  }
}

TEST(raise_open_file_limit, raises_the_soft_limit_to_the_hard_one) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = hard < 64 ? hard : 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  const long raised = platform::raise_open_file_limit();
  EXPECT_EQ(raised, hard == RLIM_INFINITY ? -1L : static_cast<long>(hard));
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
}

TEST(available_memory, reads_the_systems_figure) {
  const auto available = platform::available_memory();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0U);
}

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

TEST(process_usage_now, counts_the_open_descriptors) {
  const std::uint64_t before = platform::process_usage_now().open_descriptors.value_or(0);
  const int copy = dup(STDERR_FILENO);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(platform::process_usage_now().open_descriptors, before + 1);
  close(copy);
  EXPECT_EQ(platform::process_usage_now().open_descriptors, before);
}

TEST(error_text, is_the_systems_text_for_the_number) {
  EXPECT_EQ(platform::error_text(ECONNRESET), "Connection reset by peer");
  EXPECT_EQ(platform::error_text(ENOSPC), "No space left on device");
}

}  // namespace
}  // namespace rtusim
