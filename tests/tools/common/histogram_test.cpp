/*
 * Checks the histogram's buckets, percentiles, merging and differences against answers worked out
 * without it. The bucket limits are tested first, since the percentile bounds rest on them: a
 * bucket at most 1/128 of its lowest value wide keeps a reading from the right bucket within one
 * percent. Random values then go both into a histogram and into a plain vector or a second
 * histogram, and the two sides are compared. The engines have fixed seeds, so a failure can be
 * repeated.
 */
#include "tools/common/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace rtusim::tools {
namespace {

TEST(histogram, buckets_tile_the_values_without_gaps) {
  EXPECT_EQ(histogram::bucket_of(0), 0U);
  EXPECT_EQ(histogram::bucket_of(255), 255U);
  EXPECT_EQ(histogram::bucket_of(256), 256U);
  EXPECT_EQ(histogram::bucket_of(257), 256U);
  EXPECT_EQ(histogram::bucket_of(258), 257U);
  EXPECT_EQ(histogram::bucket_of(UINT64_MAX), histogram::bucket_count - 1);
  // Stops one short because each turn reads the low end of bucket b + 1; the last bucket is
  // covered by the UINT64_MAX check above. For b = 256 the low end is 256 and the width 2, so high
  // is 257 and bucket 257 must start at 258.
  for (std::size_t b = 0; b + 1 < histogram::bucket_count; ++b) {
    const std::uint64_t low = histogram::bucket_low(b);
    const std::uint64_t high = low + histogram::bucket_width(b) - 1;
    ASSERT_EQ(histogram::bucket_low(b + 1), high + 1) << "bucket " << b;
    ASSERT_EQ(histogram::bucket_of(low), b);
    ASSERT_EQ(histogram::bucket_of(high), b);
    // No bucket is wider than 1/128 of its lowest value, nor one nanosecond below 256.
    ASSERT_LE(histogram::bucket_width(b) * 128, std::max<std::uint64_t>(low, 128)) << b;
  }
}

// The nearest-rank percentile, from a sorted copy: the smallest value with at least that fraction
// of the values at or below it. For 20000 values and 0.5 the rank is 10000, so index 9999 is
// returned. The clamp lifts the rank of 0 that fraction 0.0 gives to 1, the smallest value. The
// values must not be empty, as there would be no valid range to clamp to.
std::uint64_t exact_rank(std::vector<std::uint64_t> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct distribution_case {
  const char* name;
  std::function<std::uint64_t(std::mt19937_64&)> draw;
};

TEST(histogram, percentiles_are_within_a_percent_of_the_exact_ones) {
  const std::vector<distribution_case> cases = {
      {"loopback round trips",
       [](std::mt19937_64& g) {
         return static_cast<std::uint64_t>(std::lognormal_distribution<>(std::log(60e3), 0.5)(g));
       }},
      {"a slow tail",
       [](std::mt19937_64& g) {
         // About one value in a hundred is slow, so the 0.99 rank falls near the jump from 90 us
         // to 500 ms, where even a rank off by one can miss by far more than a percent.
         return std::uniform_int_distribution<int>(0, 99)(g) == 0
                    ? std::uniform_int_distribution<std::uint64_t>(500'000'000, 2'000'000'000)(g)
                    : std::uniform_int_distribution<std::uint64_t>(20'000, 90'000)(g);
       }},
      {"small values",
       [](std::mt19937_64& g) { return std::uniform_int_distribution<std::uint64_t>(0, 600)(g); }},
      {"every power",
       [](std::mt19937_64& g) {
         return std::uint64_t{1} << std::uniform_int_distribution<int>(0, 47)(g) |
                std::uniform_int_distribution<std::uint64_t>(0, 1000)(g);
       }},
  };
  for (const distribution_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, so that its values do not depend on the cases before it.
    std::mt19937_64 generator(12345);
    histogram h;
    std::vector<std::uint64_t> values;
    for (int k = 0; k < 20000; ++k) {
      values.push_back(c.draw(generator));
      h.record(values.back());
    }
    EXPECT_EQ(h.count(), values.size());
    EXPECT_EQ(h.lowest(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(h.highest(), *std::max_element(values.begin(), values.end()));
    for (const double fraction : {0.0, 0.001, 0.1, 0.5, 0.9, 0.99, 0.999, 1.0}) {
      const auto exact = static_cast<double>(exact_rank(values, fraction));
      const auto read = static_cast<double>(h.value_at(fraction));
      // The bound shrinks with the value: where the exact percentile is 0, the reading must be 0
      // too.
      EXPECT_LE(std::abs(read - exact), exact / 100) << "at " << fraction;
    }
    EXPECT_EQ(h.value_at(1.0), h.highest());
  }
}

TEST(histogram, two_added_give_what_one_gets_from_all_the_values) {
  histogram first;
  histogram second;
  histogram both;
  std::mt19937_64 generator(7);
  for (int k = 0; k < 5000; ++k) {
    // Starts at 1, so that the lowest value can never be 0, which is what an empty histogram reads
    // as its lowest; the last check below would otherwise prove nothing.
    const std::uint64_t value =
        std::uniform_int_distribution<std::uint64_t>(1, 1u << 30)(generator);
    (k % 3 == 0 ? first : second).record(value);
    both.record(value);
  }
  histogram sum = first;
  sum.add(second);
  EXPECT_EQ(sum.count(), both.count());
  EXPECT_EQ(sum.lowest(), both.lowest());
  EXPECT_EQ(sum.highest(), both.highest());
  for (std::size_t b = 0; b < histogram::bucket_count; ++b)
    ASSERT_EQ(sum.bucket(b), both.bucket(b));
  for (const double fraction : {0.5, 0.99, 1.0}) {
    EXPECT_EQ(sum.value_at(fraction), both.value_at(fraction));
  }
  histogram empty;
  sum.add(empty);
  EXPECT_EQ(sum.lowest(), both.lowest()) << "an empty histogram changes nothing";
}

TEST(histogram, empty_reads_zero) {
  const histogram h;
  EXPECT_EQ(h.count(), 0U);
  EXPECT_EQ(h.lowest(), 0U);
  EXPECT_EQ(h.value_at(0.5), 0U);
  EXPECT_EQ(h.value_at(1.0), 0U);
}

TEST(histogram, recorded_between_two_readings_is_what_came_in_between) {
  histogram run;
  for (std::uint64_t v = 1; v <= 1000; ++v) run.record(v * 1000);  // 1 us to 1 ms, before
  // A copy, which the values recorded into run afterwards leave as it is.
  const histogram earlier = run;
  for (int k = 0; k < 500; ++k) run.record(50'000'000);  // 50 ms each, in the window
  const histogram window = recorded_between(earlier, run);
  EXPECT_EQ(window.count(), 500U);
  // A bucket here is at most 50e6 / 128 = 390 625 ns wide, so the bound of 200 000 ns leaves room
  // for a reading half a bucket off.
  EXPECT_NEAR(static_cast<double>(window.value_at(0.5)), 50e6, 50e6 * 0.004)
      << "the window's median is its own, not the run's (1 ms)";
  EXPECT_EQ(window.highest(), 50'000'000U);
}

}  // namespace
}  // namespace rtusim::tools
