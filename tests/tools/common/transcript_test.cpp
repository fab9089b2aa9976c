/*
 * Checks the JSON lines of a transcript, first as texts built by themselves and then as read back
 * from a file. A transcript opens with a start line, takes events into a buffer of limited size
 * and writes them out; finish has to come before the file is read, as lines may still be waiting
 * until then. An event that finds no room is dropped and counted, so that none is lost unseen.
 */
#include "tools/common/transcript.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/temporary_file.h"

namespace rtusim::tools {
namespace {

using test::bytes;

// getline takes the line ends off, so each entry can be parsed or compared as it is.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST(transcript_line, holds_the_fields_in_order_and_leaves_out_the_empty_ones) {
  const bytes answer{0x01, 0x03, 0x04, 0x00, 0xAC, 0x00, 0x07, 0x7B, 0xD0};
  struct line_case {
    const char* name;
    std::string line;
    std::string expected;
  };
  const std::vector<line_case> cases = {
      {"answer", transcript_line(12, "dev00001", "answer", answer, {}),
       R"({"time_ns":12,"device":"dev00001","kind":"answer","bytes":"01030400ac00077bd0"})"},
      {"a close, no bytes", transcript_line(5, "dev1", "close", {}, {{"cause", "connect timeout"}}),
       R"({"time_ns":5,"device":"dev1","kind":"close","cause":"connect timeout"})"},
      {"no device yet, a number",
       transcript_line(0, "", "connect", {}, {{"peer", "127.0.0.1:9"}, {"delay_ms", 250}}),
       R"({"time_ns":0,"kind":"connect","peer":"127.0.0.1:9","delay_ms":250})"},
      {"what a peer sent, escaped and not UTF-8",
       transcript_line(1, "ev\"\x1b\xff", "login", {}, {}),
       "{\"time_ns\":1,\"device\":\"ev\\\"\\u001b\xEF\xBF\xBD\",\"kind\":\"login\"}"},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
    EXPECT_TRUE(nlohmann::json::accept(c.line));
  }
}

TEST(transcript, writes_a_start_line_then_every_event_with_growing_times) {
  test::temporary_file file;
  std::string why;
  auto out = transcript::open(file.path, "rtutest", 1 << 20, why);
  ASSERT_TRUE(out) << why;
  out->record("dev1", "request", bytes{0x01, 0x03});
  out->fault_applied("dev1", "drop", bytes{0x01, 0x03, 0x04});
  EXPECT_EQ(out->finish(), 0);
  const std::vector<std::string> lines = lines_of(file.path);
  ASSERT_EQ(lines.size(), 3U);
  const auto start = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(start["kind"], "start");
  EXPECT_EQ(start["program"], "rtutest");
  EXPECT_EQ(start["time_ns"], 0);
  // The bound is in nanoseconds, so a time given in seconds or milliseconds by mistake would fall
  // far short of it.
  EXPECT_GT(start["unix_ns"].get<std::int64_t>(), 1'700'000'000'000'000'000);
  const auto request = nlohmann::json::parse(lines[1]);
  const auto fault = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(request["bytes"], "0103");
  EXPECT_EQ(fault["kind"], "fault");
  EXPECT_EQ(fault["fault"], "drop");
  EXPECT_EQ(fault["bytes"], "010304");
  // Two events may fall on the same reading of the clock, so equal times are allowed.
  EXPECT_LE(request["time_ns"].get<std::int64_t>(), fault["time_ns"].get<std::int64_t>());
  EXPECT_GT(request["time_ns"].get<std::int64_t>(), 0);
}

TEST(transcript, drops_and_counts_what_finds_no_room) {
  test::temporary_file file;
  std::string why;
  // Room for the start line only: what comes while it waits is dropped.
  auto out = transcript::open(file.path, "rtutest", 100, why);
  ASSERT_TRUE(out) << why;
  for (int k = 0; k < 1000; ++k) out->record("dev1", "request", bytes(40, 0x55));
  // Dropped lines are no write error: finish still gives 0.
  EXPECT_EQ(out->finish(), 0);
  const long written = static_cast<long>(lines_of(file.path).size());
  EXPECT_GT(out->dropped_lines(), 0);
  // How many lines find room depends on how fast the buffer empties, so just the sum is fixed:
  // 1000 events and the start line.
  EXPECT_EQ(written + out->dropped_lines(), 1001) << "every line written or counted";
}

TEST(transcript, a_file_it_cannot_open_says_why) {
  std::string why;
  EXPECT_FALSE(transcript::open("/nonexistent-dir/t.jsonl", "rtutest", 1 << 20, why));
  EXPECT_EQ(why, "cannot write /nonexistent-dir/t.jsonl: No such file or directory");
}

}  // namespace
}  // namespace rtusim::tools
