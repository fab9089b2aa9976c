/*
 * Maps values to log-linear buckets and back, and reads quantiles from the counts. Recording,
 * merging and read-back all keep count_ equal to the sum of the buckets, on which the rank search
 * relies. The lowest and highest values are tracked apart, to bound the estimate a bucket gives.
 */
#include "tools/common/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rtusim::tools {

std::size_t histogram::bucket_of(std::uint64_t value) {
  if (value < 2 * sub_buckets) return static_cast<std::size_t>(value);
  // For 1000, power is 9, shift 2 and mantissa 250 & 127 = 122, giving bucket 3 * 128 + 122 = 506,
  // which holds 1000 to 1003.
  const int power = static_cast<int>(std::bit_width(value)) - 1;
  if (power >= top_power) return bucket_count - 1;
  const int shift = power - sub_bucket_bits;
  const auto mantissa = static_cast<std::size_t>(value >> shift) & (sub_buckets - 1);
  return static_cast<std::size_t>(shift + 1) * sub_buckets + mantissa;
}

std::uint64_t histogram::bucket_low(std::size_t bucket) {
  if (bucket < 2 * sub_buckets) return bucket;
  const std::size_t shift = bucket / sub_buckets - 1;
  return static_cast<std::uint64_t>(sub_buckets + bucket % sub_buckets) << shift;
}

std::uint64_t histogram::bucket_width(std::size_t bucket) {
  if (bucket < 2 * sub_buckets) return 1;
  return std::uint64_t{1} << (bucket / sub_buckets - 1);
}

void histogram::record(std::uint64_t value) {
  ++buckets_[bucket_of(value)];
  ++count_;
  lowest_ = std::min(lowest_, value);
  highest_ = std::max(highest_, value);
}

void histogram::add(const histogram& other) {
  for (std::size_t k = 0; k < bucket_count; ++k) buckets_[k] += other.buckets_[k];
  count_ += other.count_;
  // An empty window from recorded_between still carries a range, which must not widen this one.
  if (other.count_ > 0) {
    lowest_ = std::min(lowest_, other.lowest_);
    highest_ = std::max(highest_, other.highest_);
  }
}

void histogram::add_to_bucket(std::size_t bucket, std::uint64_t count) {
  buckets_[bucket] += count;
  count_ += count;
}

// Needed after add_to_bucket, which leaves the range alone: value_at clamps to it, so lowest must
// not exceed highest.
void histogram::set_range(std::uint64_t lowest, std::uint64_t highest) {
  lowest_ = lowest;
  highest_ = highest;
}

std::uint64_t histogram::value_at(double fraction) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(count_)));
  // Fraction 0 gives rank 0, raised to the first value.
  const std::uint64_t wanted = std::clamp<std::uint64_t>(rank, 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t k = 0; k < bucket_count; ++k) {
    seen += buckets_[k];
    if (seen >= wanted) {
      const std::uint64_t middle = bucket_low(k) + (bucket_width(k) - 1) / 2;
      return std::clamp(middle, lowest(), highest_);
    }
  }
  return highest_;
}

histogram recorded_between(const histogram& earlier, const histogram& later) {
  histogram window;
  for (std::size_t k = 0; k < histogram::bucket_count; ++k) {
    // The counts are unsigned: earlier must be the older snapshot, or the difference wraps.
    window.add_to_bucket(k, later.bucket(k) - earlier.bucket(k));
  }
  window.set_range(0, later.highest());
  return window;
}

}  // namespace rtusim::tools
