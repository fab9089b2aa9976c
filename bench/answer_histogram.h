#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace rtusim::bench {

// Answer times in fixed log-spaced buckets, as HdrHistogram keeps them: values below 16 ns exact,
// then 16 buckets per power of two, so a bucket is at most 1/16 of its value wide. The figures of
// several threads or processes add up bucket by bucket, and memory stays the same however many
// answers come.
inline constexpr int histogram_sub_bits = 4;
inline constexpr std::size_t histogram_sub_buckets = std::size_t{1} << histogram_sub_bits;
inline constexpr std::size_t histogram_buckets =
    (64 - histogram_sub_bits + 1) * histogram_sub_buckets;

using histogram_counts = std::array<std::uint64_t, histogram_buckets>;

constexpr std::size_t histogram_bucket(std::uint64_t value) {
  if (value < histogram_sub_buckets) return static_cast<std::size_t>(value);
  const int exponent = static_cast<int>(std::bit_width(value)) - 1;  // histogram_sub_bits or more
  const int shift = exponent - histogram_sub_bits;
  const std::uint64_t mantissa = (value >> shift) & (histogram_sub_buckets - 1);
  return static_cast<std::size_t>(shift + 1) * histogram_sub_buckets +
         static_cast<std::size_t>(mantissa);
}

// The smallest value that falls in the bucket.
constexpr std::uint64_t histogram_bucket_low(std::size_t bucket) {
  if (bucket < histogram_sub_buckets) return bucket;
  const std::size_t shift = bucket / histogram_sub_buckets - 1;
  const std::uint64_t mantissa = bucket % histogram_sub_buckets;
  return (histogram_sub_buckets + mantissa) << shift;
}

// How many values the bucket holds.
constexpr std::uint64_t histogram_bucket_width(std::size_t bucket) {
  if (bucket < histogram_sub_buckets) return 1;
  return std::uint64_t{1} << (bucket / histogram_sub_buckets - 1);
}

// The value at the fraction (0 to 1) of the counted values, by nearest rank, given as the middle of
// its bucket; 0 when nothing was counted.
inline double histogram_percentile(const histogram_counts& counts, double fraction) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  if (total == 0) return 0;
  const double wanted = std::ceil(fraction * static_cast<double>(total));
  const std::uint64_t rank = wanted < 1 ? 1 : static_cast<std::uint64_t>(wanted);
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < counts.size(); ++bucket) {
    seen += counts[bucket];
    if (seen >= rank) {
      return static_cast<double>(histogram_bucket_low(bucket)) +
             static_cast<double>(histogram_bucket_width(bucket) - 1) / 2;
    }
  }
  return 0;
}

}  // namespace rtusim::bench
