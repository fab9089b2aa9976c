/*
 * Checks how pass/fail limits on a poll run are read from text, judged against the run's figures
 * and turned into an exit status. The first two tests feed read_threshold expressions and compare
 * either the fields it fills or the message it returns, an empty message meaning success. The
 * later ones go through the helper read, fill a poll_stats by hand, pass both to judge_thresholds
 * and check the results or the status judged_exit_status derives from them. Nothing is polled, so
 * every expected figure follows from the counts and round trips set in the test.
 */
#include "tools/rtupoll/thresholds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::rtupoll {
namespace {

struct good_case {
  const char* text;
  threshold_figure figure;
  threshold_comparison comparison;
  double bound;  // microseconds or percent
};

TEST(thresholds, read_each_figure_comparison_and_unit) {
  const std::vector<good_case> cases = {
      {"p50<1ms", threshold_figure::p50, threshold_comparison::less, 1000},
      {"p90<=250us", threshold_figure::p90, threshold_comparison::less_or_equal, 250},
      {"p99<50ms", threshold_figure::p99, threshold_comparison::less, 50000},
      {"max>=1.5s", threshold_figure::max, threshold_comparison::greater_or_equal, 1.5e6},
      {"p99 > 0us", threshold_figure::p99, threshold_comparison::greater, 0},
      {"errors<0.1%", threshold_figure::errors, threshold_comparison::less, 0.1},
      {"good>=99.9%", threshold_figure::good, threshold_comparison::greater_or_equal, 99.9},
      {"good>100%", threshold_figure::good, threshold_comparison::greater, 100},
  };
  for (const good_case& c : cases) {
    SCOPED_TRACE(c.text);
    threshold t;
    EXPECT_EQ(read_threshold(c.text, t), "");
    // The text is kept as written, blanks included, as in "p99 > 0us".
    EXPECT_EQ(t.expression, c.text);
    EXPECT_EQ(t.figure, c.figure);
    EXPECT_EQ(t.comparison, c.comparison);
    // Times are held in microseconds whatever unit was written: 1.5s becomes 1.5e6. The comparison
    // leaves room for rounding in the last digits.
    EXPECT_DOUBLE_EQ(t.bound, c.bound);
  }
}

TEST(thresholds, a_malformed_expression_says_what_was_expected) {
  const std::string figures =
      "; one of p50, p90, p99, max (a round trip) or errors, good (a share of the requests), then "
      "<, <=, > or >= and the bound, such as p99<50ms or errors<0.1%";
  const std::string time = " is bounded by a time with its unit, us, ms or s, such as 50ms";
  const std::string share = " is bounded by a percentage from 0 to 100 with %, such as 0.1%";
  // Reading goes left to right and the first part that does not fit decides the message. In
  // "p99<<5ms" the first < is taken as the comparison, so the complaint is about the bound "<5ms";
  // in "p99=<5ms" no comparison is found at all. inf and nan are refused although common number
  // parsers accept them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no figure \"\"" + figures},
      {"p95<5ms", "no figure \"p95\"" + figures},
      {"<5ms", "no figure \"\"" + figures},
      {"p99", "after p99 comes <, <=, > or >="},
      {"p99=5ms", "after p99 comes <, <=, > or >="},
      {"p99=<5ms", "after p99 comes <, <=, > or >="},
      {"p99<<5ms", "p99" + time},
      {"p99<5", "p99" + time},
      {"p99<5min", "p99" + time},
      {"p99<-5ms", "p99" + time},
      {"p99<5%", "p99" + time},
      {"p99<ms", "p99" + time},
      {"max<infms", "max" + time},
      {"errors<0.1", "errors" + share},
      {"errors<5ms", "errors" + share},
      {"good>=101%", "good" + share},
      {"good>=nan%", "good" + share},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    threshold t;
    EXPECT_EQ(read_threshold(text, t), "--threshold \"" + text + "\": " + why);
  }
}

// A bad expression fails the calling test but does not stop it: the threshold is returned as far
// as it was filled.
threshold read(const std::string& text) {
  threshold t;
  EXPECT_EQ(read_threshold(text, t), "");
  return t;
}

TEST(thresholds, are_judged_against_the_figures_in_their_own_unit) {
  poll_stats stats;
  // Shares are taken of the requests: the two errors are 2 of 1000, 0.200%, and the good ones
  // 99.800%.
  stats.requests = 1000;
  stats.good = 998;
  stats.count(poll_error::no_answer);
  stats.count(poll_error::late);
  // 998 answers of about 1 ms and two of about 40 ms, each the middle of its bucket, where the
  // histogram places what it counted there.
  for (int k = 0; k < 998; ++k) stats.round_trips.record(1'001'471);
  // Round trips are recorded in nanoseconds. With two slow ones in 1000, p99 still falls among the
  // fast ones at 1001.5us, and only max shows 39.98ms.
  stats.round_trips.record(39'976'959);
  stats.round_trips.record(39'976'959);
  struct judged_case {
    const char* text;
    bool passed;
    const char* actual;
  };
  // The actual figure is printed in the unit of its bound: the same maximum reads 39.98ms against
  // 50ms and 0.040s against 0.03s. An error share equal to its bound passes <= 0.2%.
  const std::vector<judged_case> cases = {
      {"p50<2ms", true, "1.00ms"},       {"p99<1000us", false, "1001.5us"},
      {"p99<=1002us", true, "1001.5us"}, {"max<50ms", true, "39.98ms"},
      {"max<0.03s", false, "0.040s"},    {"max>30ms", true, "39.98ms"},
      {"errors<0.1%", false, "0.200%"},  {"errors<=0.2%", true, "0.200%"},
      {"good>=99.9%", false, "99.800%"}, {"good>99%", true, "99.800%"},
  };
  std::vector<threshold> thresholds;
  for (const judged_case& c : cases) thresholds.push_back(read(c.text));
  const std::vector<threshold_result> results = judge_thresholds(thresholds, stats);
  // Stops here on a mismatch, since the loop below indexes both lists by the same k.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].text);
    EXPECT_EQ(results[k].expression, cases[k].text);
    EXPECT_EQ(results[k].passed, cases[k].passed);
    EXPECT_EQ(results[k].actual, cases[k].actual);
  }
  EXPECT_EQ(thresholds_text({results.begin(), 2}),
            "threshold p50<2ms: passed (1.00ms)\nthreshold p99<1000us: failed (1001.5us)\n");
}

TEST(thresholds, fail_when_their_figure_cannot_be_had) {
  // A zero put in place of the absent figure would satisfy all three bounds, so a failure here
  // shows that absence is not judged as zero.
  const std::vector<threshold> thresholds = {read("p99<1s"), read("errors<100%"), read("good>=0%")};
  poll_stats none;
  const std::vector<threshold_result> nothing = judge_thresholds(thresholds, none);
  ASSERT_EQ(nothing.size(), 3U);
  EXPECT_EQ(nothing[0].actual, "no answers");
  EXPECT_EQ(nothing[1].actual, "no requests");
  EXPECT_EQ(nothing[2].actual, "no requests");
  for (const threshold_result& r : nothing) EXPECT_FALSE(r.passed) << r.expression;
}

TEST(thresholds, decide_the_exit_status_in_place_of_the_all_good_rule) {
  poll_stats stats;
  stats.requests = 10;
  stats.good = 9;
  stats.count(poll_error::no_answer);
  stats.round_trips.record(1000);
  EXPECT_EQ(judged_exit_status(stats, {}), 1) << "without thresholds every error fails the run";
  // One error in 10 requests is exactly 10%, which passes; the 90% good then miss the 95% asked
  // for in strict, and one failed threshold is enough for status 1.
  const std::vector<threshold> tolerant = {read("errors<=10%")};
  EXPECT_EQ(judged_exit_status(stats, judge_thresholds(tolerant, stats)), 0);
  const std::vector<threshold> strict = {read("errors<=10%"), read("good>=95%")};
  EXPECT_EQ(judged_exit_status(stats, judge_thresholds(strict, stats)), 1);
  stats.devices_wanted = 2;
  stats.devices_completed = 1;
  EXPECT_EQ(judged_exit_status(stats, judge_thresholds(tolerant, stats)), 1)
      << "the devices asked for did not all have their polls";
  // Completed devices match those wanted again, so the failed output alone accounts for the status
  // below, with the threshold still met.
  stats.devices_completed = 2;
  stats.output_failed = true;
  EXPECT_EQ(judged_exit_status(stats, judge_thresholds(tolerant, stats)), 1);
}

}  // namespace
}  // namespace rtusim::rtupoll
