#include "support/proc_status.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace rtusim::support {
namespace {

TEST(status_kib, reads_a_field_of_the_process_and_zero_for_none) {
  const long before = status_kib(getpid(), "VmRSS:");
  EXPECT_GT(before, 0);
  // Eight MiB touched show in the resident memory.
  std::vector<char> touched(8 << 20, 1);
  EXPECT_GE(status_kib(getpid(), "VmRSS:"), before + 7 * 1024);
  // The peak is read after the resident figure: it holds every figure before it, and the process
  // may grow between two reads.
  const long resident = status_kib(getpid(), "VmRSS:");
  EXPECT_GE(status_kib(getpid(), "VmHWM:"), resident);
  EXPECT_EQ(status_kib(getpid(), "NoSuchField:"), 0);
  EXPECT_EQ(touched.back(), 1);
}

double rusage_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(cpu_seconds, counts_the_time_the_process_has_worked) {
  // Work until the system counts 0.2 s more of this process, however busy the machine.
  const double start = rusage_seconds();
  while (rusage_seconds() < start + 0.2) {
  }
  // The same time as getrusage gives, to the clock ticks of /proc (100 a second).
  EXPECT_NEAR(cpu_seconds(getpid()), rusage_seconds(), 0.05);
  EXPECT_EQ(cpu_seconds(-1), 0);
}

}  // namespace
}  // namespace rtusim::support
