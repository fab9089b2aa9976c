// The POSIX side of the platform calls whose effect shows inside the process.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
    // The "next" after the first NUL plays a following argument: an overwrite that runs too far
    // changes the NUL or the letters after it, and the empty case shows that nothing at all is
    // written.
    platform::hide_secret_argument(vector.data());
    EXPECT_EQ(vector, std::string(c.argument.size(), 'x') + '\0' + "next" + '\0');
  }
}

TEST(raise_open_file_limit, raises_the_soft_limit_to_the_hard_one) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  // Lowering the soft limit first gives the call something to raise; with both limits already
  // equal the test would pass without it. The soft limit may not exceed the hard one, so a hard
  // limit below 64 is used itself.
  limit.rlim_cur = hard < 64 ? hard : 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  const long raised = platform::raise_open_file_limit();
  // An unlimited hard limit is told as -1, not as a count.
  EXPECT_EQ(raised, hard == RLIM_INFINITY ? -1L : static_cast<long>(hard));
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
}

TEST(available_memory, reads_the_systems_figure) {
  const auto available = platform::available_memory();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0U);
}

TEST(process_usage_now, counts_the_open_descriptors) {
  // A count that cannot be read becomes 0 here, and the check against 1 below then fails, because
  // an empty optional equals no number.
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
