#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtusim::tools {

// Round trips in nanoseconds, counted in fixed log-linear buckets as HdrHistogram does: below 256
// one bucket per nanosecond, above that 128 buckets for each power of two, so every bucket is at
// most 1/128 of its lowest value wide, and the middle of a bucket is within 0.4 % of any value in
// it. Its size never grows with the samples, and the buckets of several runs add up.
class histogram {
 public:
  static constexpr int sub_bucket_bits = 7;
  static constexpr std::size_t sub_buckets = std::size_t{1} << sub_bucket_bits;
  // Values up to 2^48 ns (three days) have buckets of their own; longer ones count in the last.
  static constexpr int top_power = 48;
  static constexpr std::size_t bucket_count = (top_power - sub_bucket_bits + 1) * sub_buckets;

  void record(std::uint64_t value);
  void add(const histogram& other);
  // Sets one bucket's count, as a histogram read back from its buckets does.
  void add_to_bucket(std::size_t bucket, std::uint64_t count);
  // The lowest and highest value seen, for a histogram read back.
  void set_range(std::uint64_t lowest, std::uint64_t highest);

  std::uint64_t count() const { return count_; }
  std::uint64_t lowest() const { return count_ == 0 ? 0 : lowest_; }
  std::uint64_t highest() const { return highest_; }
  std::uint64_t bucket(std::size_t index) const { return buckets_[index]; }

  // The value at the fraction (0 to 1) of the values recorded, by nearest rank: the middle of its
  // bucket, kept within the lowest and highest values seen (so 1 gives the highest exactly); 0
  // when none were recorded.
  std::uint64_t value_at(double fraction) const;

  static std::size_t bucket_of(std::uint64_t value);
  // The lowest value of a bucket, and how many values it holds.
  static std::uint64_t bucket_low(std::size_t bucket);
  static std::uint64_t bucket_width(std::size_t bucket);

 private:
  std::array<std::uint64_t, bucket_count> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t lowest_ = UINT64_MAX;
  std::uint64_t highest_ = 0;
};

// The values recorded between two readings of one histogram, later less earlier bucket by bucket,
// as two snapshots of a run a window apart give the window's; its highest is the later one's.
histogram recorded_between(const histogram& earlier, const histogram& later);

}  // namespace rtusim::tools
