/*
 * Checks small pure helpers for command lines and for splitting a run over worker processes:
 * removing and finding options, reading a worker count, dividing a total, and carrying gauges
 * inside a JSON summary. Each test feeds literal input and compares the result, and none shares
 * state with another.
 */
#include "tools/common/workers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::tools {
namespace {

struct arguments_case {
  const char* name;
  std::vector<const char*> argv;
  std::vector<std::string> kept;
};

TEST(arguments_without, drops_the_parent_options_in_both_forms) {
  // The second member set to false marks a flag. "--source" and "--auth" also take the next
  // argument when no "=" follows, but "--status" must not, or "--port" after it would be lost.
  constexpr parent_option options[] = {{"--source"}, {"--status", false}, {"--auth"}};
  const arguments_case cases[] = {
      {"none of them", {"prog", "--devices", "5"}, {"--devices", "5"}},
      {"with its value after it",
       {"prog", "--source", "127.0.0.2", "--devices", "5"},
       {"--devices", "5"}},
      {"with its value after =", {"prog", "--auth=xxx", "--port", "1"}, {"--port", "1"}},
      {"a flag takes no value", {"prog", "--status", "--port", "1"}, {"--port", "1"}},
      {"a longer name is another option",
       {"prog", "--auth-file", "f", "--sources", "x"},
       {"--auth-file", "f", "--sources", "x"}},
  };
  for (const arguments_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arguments_without(static_cast<int>(c.argv.size()), c.argv.data(), options), c.kept);
  }
}

TEST(option_given, finds_both_forms_and_no_longer_name) {
  const std::vector<const char*> argv = {"prog", "--auth-file", "f", "--port=5", "--auth", "x"};
  const int argc = static_cast<int>(argv.size());
  EXPECT_TRUE(option_given(argc, argv.data(), "--auth"));
  EXPECT_TRUE(option_given(argc, argv.data(), "--port"));
  EXPECT_FALSE(option_given(argc, argv.data(), "--auth-fil"));
  // An argc of 2 ends the list after "--auth-file", so the real "--auth" further on is out of
  // reach and only a prefix match could find it.
  EXPECT_FALSE(option_given(2, argv.data(), "--auth")) << "--auth-file is another option";
}

TEST(read_workers_option, takes_a_count_or_auto) {
  long workers = -1;
  EXPECT_EQ(read_workers_option("auto", workers), "");
  // "auto" comes back as 0, which no typed count can give because "0" is refused.
  EXPECT_EQ(workers, 0);
  EXPECT_EQ(read_workers_option("55", workers), "");
  EXPECT_EQ(workers, 55);
  for (const char* text : {"", "0", "-1", "1025", "4x", "Auto"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_workers_option(text, workers), "not a count from 1 to 1024, nor auto");
  }
}

TEST(processes_for, holds_the_total_in_as_few_as_can) {
  // 50 processes hold 995400, so the division rounds up to 51. A total of zero still needs one
  // process.
  EXPECT_EQ(processes_for(1000000, 19908), 51);
  EXPECT_EQ(processes_for(19908, 19908), 1);
  EXPECT_EQ(processes_for(19909, 19908), 2);
  EXPECT_EQ(processes_for(0, 10), 1);
}

TEST(gauges, travel_beside_the_counters) {
  const std::string figures = with_gauges("{\"requests\": 4}", {{"online", 7}, {"waiting", 0}});
  EXPECT_EQ(gauge_of(figures, "online"), 7U);
  EXPECT_EQ(gauge_of(figures, "waiting"), 0U);
  EXPECT_EQ(gauge_of(figures, "connecting"), 0U) << "one not there";
  EXPECT_EQ(gauge_of("{\"requests\": 4}", "online"), 0U);
  EXPECT_NE(figures.find("\"requests\": 4"), std::string::npos);
}

}  // namespace
}  // namespace rtusim::tools
