/*
 * Compares the exposition's output with the exact text expected, first for labelled and plain
 * samples, then for a histogram whose nanoseconds come out as cumulative buckets in seconds.
 */
#include "tools/common/prometheus.h"

#include <gtest/gtest.h>

#include <string>

namespace rtusim::tools {
namespace {

TEST(exposition, families_and_samples_in_the_text_format) {
  exposition out;
  out.family("x_total", "counter", "Things.");
  // The space in the first label's value becomes an underscore; the quote, backslash and line
  // break in the second are escaped.
  out.sample("x_total", 3, {{"cause", "connect timeout"}, {"from", "a\"b\\c\nd"}});
  out.sample("x_total", 0);
  EXPECT_EQ(out.text(),
            "# HELP x_total Things.\n# TYPE x_total counter\n"
            "x_total{cause=\"connect_timeout\",from=\"a\\\"b\\\\c\\nd\"} 3\nx_total 0\n");
}

TEST(exposition, a_histogram_counts_exactly_below_each_power_of_two) {
  histogram h;
  // 16383 ns is below the first edge (2^14), 16384 just on it, 1 ms below 2^20, 20 s above all.
  for (const std::uint64_t v : {16383ULL, 16384ULL, 1'000'000ULL, 20'000'000'000ULL}) h.record(v);
  exposition out;
  out.histogram_seconds("rt_seconds", "Round trips.", h);
  const std::string& text = out.text();
  EXPECT_TRUE(text.starts_with("# HELP rt_seconds Round trips.\n# TYPE rt_seconds histogram\n"));
  // Matches whole lines only, so that a count of 1 is not found in a count of 10.
  const auto has = [&](const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  // The edge is 2^14 ns, and 16384 itself counts only from the next one, 2^15.
  EXPECT_TRUE(has("rt_seconds_bucket{le=\"0.000016384\"} 1")) << text;
  EXPECT_TRUE(has("rt_seconds_bucket{le=\"0.000032768\"} 2")) << text;
  EXPECT_TRUE(has("rt_seconds_bucket{le=\"0.000524288\"} 2")) << text;
  EXPECT_TRUE(has("rt_seconds_bucket{le=\"0.001048576\"} 3")) << text;
  EXPECT_TRUE(has("rt_seconds_bucket{le=\"17.179869184\"} 3")) << text;
  EXPECT_TRUE(has("rt_seconds_bucket{le=\"+Inf\"} 4")) << text;
  EXPECT_TRUE(has("rt_seconds_count 4")) << text;
  const std::size_t sum = text.find("rt_seconds_sum ");
  // Must stop the test here: npos + 15 would wrap round to 14 and a number be read from the wrong
  // place.
  ASSERT_NE(sum, std::string::npos);
  // 15 is the length of "rt_seconds_sum ". The four values add up to 20 001 032 767 ns; the sum
  // may be off by 0.08 s.
  EXPECT_NEAR(std::stod(text.substr(sum + 15)), 20.001032767, 20.0 * 0.004);
  std::size_t buckets = 0;
  for (std::size_t at = 0; (at = text.find("_bucket{", at)) != std::string::npos; ++at) ++buckets;
  EXPECT_EQ(buckets, 22U) << "21 powers of two and +Inf, whatever the values";
}

}  // namespace
}  // namespace rtusim::tools
