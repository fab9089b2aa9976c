/*
 * Checks the arithmetic that maps a value to a histogram bucket and back, and the percentile read
 * from bucket counts. The bucket tests go from exact small values to the largest 64-bit value,
 * then walk the buckets to show that each one starts where the last ends. The percentile test
 * builds on that mapping to fill its counts.
 */
#include "bench/answer_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace rtusim::bench {
namespace {

TEST(histogram_bucket, small_values_are_exact) {
  for (std::uint64_t value = 0; value < 32; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(histogram_bucket_low(histogram_bucket(value)), value);
    EXPECT_EQ(histogram_bucket_width(histogram_bucket(value)), 1U);
  }
}

TEST(histogram_bucket, every_value_lies_in_its_bucket_and_the_bucket_is_narrow) {
  const struct {
    const char* name;
    std::uint64_t value;
  } cases[] = {
      {"first inexact", 32},
      {"odd", 33},
      {"one microsecond", 1000},
      {"power of two", 1 << 20},
      {"below a power", (1 << 20) - 1},
      {"one second", 1000000000},
      {"largest", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t bucket = histogram_bucket(c.value);
    ASSERT_LT(bucket, histogram_buckets);
    const std::uint64_t low = histogram_bucket_low(bucket);
    EXPECT_LE(low, c.value);
    // Compares distances from low, because low plus width could overflow for the largest value.
    EXPECT_LE(c.value - low, histogram_bucket_width(bucket) - 1);
    // Bounds the width to a fixed fraction of the value; the cases start at 32 because bucket 0
    // has low 0 and width 1.
    EXPECT_LE(histogram_bucket_width(bucket) * histogram_sub_buckets, low);
  }
}

TEST(histogram_bucket, buckets_follow_one_another_without_gaps) {
  for (std::size_t bucket = 0; bucket + 1 < histogram_buckets; ++bucket) {
    SCOPED_TRACE(bucket);
    EXPECT_EQ(histogram_bucket_low(bucket) + histogram_bucket_width(bucket),
              histogram_bucket_low(bucket + 1));
    EXPECT_EQ(histogram_bucket(histogram_bucket_low(bucket)), bucket);
  }
}

TEST(histogram_percentile, nearest_rank_gives_the_middle_of_the_bucket) {
  histogram_counts counts{};
  EXPECT_EQ(histogram_percentile(counts, 0.5), 0);
  // 98 answers at 1000 ns (the bucket of 992 to 1023 ns) and 2 at 5 us.
  counts[histogram_bucket(1000)] = 98;
  counts[histogram_bucket(5000)] = 2;
  const std::size_t fast = histogram_bucket(1000);
  EXPECT_EQ(histogram_bucket_low(fast), 992U);
  EXPECT_EQ(histogram_percentile(counts, 0.5), 992 + 31 / 2.0);
  // Of 100 answers, rank 98 is the last fast one, giving 992 + 15.5 = 1007.5; 0.99 asks for rank
  // 99, the first slow one.
  EXPECT_EQ(histogram_percentile(counts, 0.98), 992 + 31 / 2.0);
  const std::size_t slow = histogram_bucket(5000);
  EXPECT_EQ(histogram_percentile(counts, 0.99),
            static_cast<double>(histogram_bucket_low(slow)) +
                static_cast<double>(histogram_bucket_width(slow) - 1) / 2);
  EXPECT_EQ(histogram_percentile(counts, 0), 992 + 31 / 2.0);
}

}  // namespace
}  // namespace rtusim::bench
