/*
 * Checks how a numbered fleet is cut into shards: the arithmetic of shard_range, the I/N text that
 * read_shard parses, and narrow_to_shard, which takes a shard from the options or the environment
 * and cuts fleet_settings down to it. Both readers return an empty string on success and the
 * reason otherwise, so the tests compare that text before they look at the shard or settings
 * filled in.
 */
#include "tools/rtufleet/shard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::fleet {
namespace {

// One fleet and the number of shards it is cut into; first is the number of its first device,
// which need not be 1.
struct split_case {
  long first;
  long devices;
  long shards;
};

TEST(shard_range, the_shards_play_every_device_once_the_first_ones_full) {
  const std::vector<split_case> cases = {
      {1, 10, 1}, {1, 10, 2},  {1, 10, 3},       {1, 10, 4},     {1, 3, 5}, {1, 1, 8},
      {1, 7, 7},  {50, 23, 4}, {1, 1000000, 64}, {1, 999999, 7}, {1, 9, 4},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.devices) + " devices from " + std::to_string(c.first) + " in " +
                 std::to_string(c.shards) + " shards");
    // Division rounded up: 23 devices in 4 shards give (23 + 3) / 4 = 6, so a fleet from 50 splits
    // into 50-55, 56-61, 62-67 and the short 68-72.
    const long per_shard = (c.devices + c.shards - 1) / c.shards;
    long next = c.first;
    for (long index = 0; index < c.shards; ++index) {
      const device_range range = shard_range(c.first, c.devices, {index, c.shards});
      // An empty shard's first is left unchecked and does not move next, so the closing check
      // still sees where the last shard with devices ended.
      if (range.devices == 0) continue;
      EXPECT_EQ(range.first, next) << "shard " << index << " starts where the last one ended";
      EXPECT_EQ(range.first, c.first + index * per_shard) << "shard " << index;
      EXPECT_LE(range.devices, per_shard);
      next = range.first + range.devices;
      if (next < c.first + c.devices) {
        EXPECT_EQ(range.devices, per_shard) << "only the last is short";
      }
    }
    EXPECT_EQ(next, c.first + c.devices) << "every device once, none beyond the fleet";
  }
}

TEST(shard_range, shards_beyond_a_small_fleet_are_empty) {
  EXPECT_EQ(shard_range(1, 3, {2, 5}).first, 3);
  EXPECT_EQ(shard_range(1, 3, {2, 5}).devices, 1);
  EXPECT_EQ(shard_range(1, 3, {3, 5}).devices, 0);
  EXPECT_EQ(shard_range(1, 3, {4, 5}).devices, 0);
  // Nine in four: three a shard, so the last shard has none.
  EXPECT_EQ(shard_range(1, 9, {2, 4}).devices, 3);
  EXPECT_EQ(shard_range(1, 9, {3, 4}).devices, 0);
}

TEST(read_shard, reads_index_and_count) {
  shard s;
  ASSERT_EQ(read_shard("2/5", s), "");
  EXPECT_EQ(s.index, 2);
  EXPECT_EQ(s.count, 5);
  ASSERT_EQ(read_shard("0/1", s), "");
  EXPECT_EQ(s.count, 1);
}

// "-1/4" parses as two numbers and fails on the range, while "0/0" is refused for its count, as no
// index fits a count of zero.
TEST(read_shard, refuses_what_is_not_a_shard) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3", "not I/N (shard I of N, I from 0)"},     {"a/4", "not I/N (shard I of N, I from 0)"},
      {"1/4x", "not I/N (shard I of N, I from 0)"},  {"/4", "not I/N (shard I of N, I from 0)"},
      {"4/4", "the shard index runs from 0 to 3"},   {"-1/4", "the shard index runs from 0 to 3"},
      {"0/0", "the shard count must be at least 1"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    shard s;
    EXPECT_EQ(read_shard(text, s), why);
  }
}

TEST(narrow_to_shard, narrows_the_devices_and_the_connect_rate) {
  fleet_settings settings;
  settings.first = 1;
  settings.devices = 10;
  settings.connect_rate = 1000;
  // Ten devices in four shards are three each, so shard 3 is left with device 10 alone. The
  // connect rate is divided by the shard count, 1000 / 4, so that the shards together connect at
  // the fleet's rate.
  ASSERT_EQ(narrow_to_shard(std::string("3/4"), std::nullopt, "0", settings), "");
  EXPECT_EQ(settings.first, 10) << "--shard wins over the environment's index";
  EXPECT_EQ(settings.devices, 1);
  EXPECT_DOUBLE_EQ(settings.connect_rate, 250);

  fleet_settings from_job;
  from_job.devices = 10;
  from_job.connect_rate = 1;
  // Ten devices in three shards are four each, so index 1 starts at 1 + 4 = 5, counted from the
  // default first of 1.
  ASSERT_EQ(narrow_to_shard(std::nullopt, 3L, "1", from_job), "");
  EXPECT_EQ(from_job.first, 5);
  EXPECT_EQ(from_job.devices, 4);
  EXPECT_DOUBLE_EQ(from_job.connect_rate, 1.0 / 3) << "a rate below one a second stays a rate";

  fleet_settings alone;
  alone.devices = 10;
  ASSERT_EQ(narrow_to_shard(std::nullopt, std::nullopt, "2", alone), "");
  EXPECT_EQ(alone.first, 1) << "JOB_COMPLETION_INDEX alone changes nothing";
  EXPECT_EQ(alone.devices, 10);
  EXPECT_DOUBLE_EQ(alone.connect_rate, 1000);
}

TEST(narrow_to_shard, says_what_is_wrong) {
  struct refusal {
    std::optional<std::string> shard_option;
    std::optional<long> shards_option;
    // Null stands for a variable that is not set; an empty string is set but holds no index, and
    // is refused with a different text.
    const char* completion_index;
    std::string why;
  };
  const std::vector<refusal> cases = {
      {"1/2", 2L, "1", "give --shard I/N or --shards N, not both"},
      {"2/2", std::nullopt, nullptr, "--shard 2/2: the shard index runs from 0 to 1"},
      {std::nullopt, 4L, nullptr,
       "--shards 4: JOB_COMPLETION_INDEX is not set (a Kubernetes Indexed Job sets it in each "
       "pod; elsewhere give --shard I/N)"},
      {std::nullopt, 4L, "4",
       "--shards 4: JOB_COMPLETION_INDEX is 4, not a shard index from 0 to 3"},
      {std::nullopt, 4L, "", "--shards 4: JOB_COMPLETION_INDEX is , not a shard index from 0 to 3"},
      {std::nullopt, 4L, "one",
       "--shards 4: JOB_COMPLETION_INDEX is one, not a shard index from 0 to 3"},
      {std::nullopt, 0L, "0", "--shards 0: the shard count must be at least 1"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.why);
    fleet_settings settings;
    settings.devices = 10;
    EXPECT_EQ(narrow_to_shard(c.shard_option, c.shards_option, c.completion_index, settings),
              c.why);
  }
}

}  // namespace
}  // namespace rtusim::fleet
