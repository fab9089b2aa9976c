/*
 * Puts the counters of a polling run through their paces: the percentile rule, the exit status,
 * the printed summary and the JSON that carries a run to a later merge. good_run is the baseline
 * that each exit-status case changes, and busy_run supplies mixed figures whose exact values the
 * text and JSON tests spell out. The JSON tests write a summary, read it back and compare whole
 * strings, so a figure lost on the way shows up as a difference. Adding is checked both on live
 * counters and on ones read back.
 */
#include "tools/rtupoll/poll_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/rtupoll/poll_metrics.h"

namespace rtusim::rtupoll {
namespace {

TEST(percentile, nearest_rank) {
  // The samples go in from 100 down to 1, so percentile has to order them itself. With the values
  // 1 to 100, rank and value coincide: 0.99 of 100 samples is rank 99, hence 99.
  std::vector<double> samples;
  for (int k = 100; k >= 1; --k) samples.push_back(k);
  EXPECT_EQ(percentile(samples, 0.50), 50);
  EXPECT_EQ(percentile(samples, 0.99), 99);
  EXPECT_EQ(percentile(samples, 1.0), 100);
  EXPECT_EQ(percentile({7}, 0.5), 7);
  // No samples give 0 instead of an element that is not there; above, a lone sample of 7 is its
  // own median, as rank 0.5 rounds up to 1.
  EXPECT_EQ(percentile({}, 0.5), 0);
}

// Three good polls of one device that completed: the one run that exits 0.
poll_stats good_run() {
  // requests must equal good here, and devices_wanted keeps its default, under which no target is
  // held against the one completed device.
  poll_stats stats;
  stats.devices_seen = 1;
  stats.devices_completed = 1;
  stats.requests = 3;
  stats.good = 3;
  return stats;
}

// change is a plain function pointer, so the lambdas in the table may capture nothing: a case can
// depend only on the stats handed to it.
struct status_case {
  const char* name;
  void (*change)(poll_stats&);
  int status;
};

TEST(exit_status, zero_only_when_something_was_polled_and_all_of_it_was_good) {
  const std::vector<status_case> cases = {
      {"every poll good", [](poll_stats&) {}, 0},
      {"heartbeats, refused logins, connections turned away",
       [](poll_stats& s) {
         // None of these five counters turns a good run into a failure, whatever stands in them
         // alongside three good polls.
         s.heartbeats = 2;
         s.heartbeats_not_shown = 1;
         s.logins_refused = 1;
         s.turned_away = 4;
         s.log_lines_dropped = 9;
       },
       0},
      {"as many devices done as wanted", [](poll_stats& s) { s.devices_wanted = 1; }, 0},
      {"nothing connected", [](poll_stats& s) { s = {}; }, 1},
      {"only a refused login",
       [](poll_stats& s) {
         // Emptying the baseline leaves the refused login as the sole event. The same counter
         // passes in the case above because good polls stand beside it there.
         s = {};
         s.logins_refused = 1;
       },
       1},
      {"a device logged in and was never polled",
       [](poll_stats& s) {
         // requests and good are equal here too, both 0, so their being equal is not enough for
         // status 0: something must have been polled.
         s = {};
         s.devices_seen = 1;
       },
       1},
      {"fewer devices done than wanted", [](poll_stats& s) { s.devices_wanted = 3; }, 1},
      {"a request unanswered", [](poll_stats& s) { s.requests = 4; }, 1},
      {"bytes that answered nothing", [](poll_stats& s) { s.count(poll_error::unexpected); }, 1},
      {"a late answer",
       [](poll_stats& s) {
         // The late answer is an error and not a good one: four requests now stand against three
         // good answers.
         s.requests = 4;
         s.count(poll_error::late);
       },
       1},
      {"a poll abandoned",
       [](poll_stats& s) {
         s.requests = 4;
         s.abandoned = 1;
       },
       1},
      {"a device failed", [](poll_stats& s) { s.devices_failed = 1; }, 1},
      {"the output failed", [](poll_stats& s) { s.output_failed = true; }, 1},
  };
  // Each case starts from a fresh good_run, so changes never pile up from one case to the next.
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.name);
    poll_stats stats = good_run();
    c.change(stats);
    EXPECT_EQ(exit_status(stats), c.status);
  }
}

// The figures balance: 10 requests are 6 good, 1 abandoned, 2 with a bad crc and 1 without an
// answer. The unexpected bytes belong to no request, which is why the errors come to 4. Tests
// below quote these numbers literally, in the expected text and in the JSON they alter, so a
// change here must be carried through to them.
poll_stats busy_run() {
  poll_stats stats;
  stats.devices_seen = 2;
  stats.devices_failed = 1;
  stats.devices_completed = 1;
  stats.logins_refused = 3;
  stats.requests = 10;
  stats.good = 6;
  stats.abandoned = 1;
  stats.heartbeats = 4;
  stats.heartbeats_not_shown = 2;
  stats.count(poll_error::bad_crc);
  stats.count(poll_error::bad_crc);
  stats.count(poll_error::no_answer);
  stats.count(poll_error::unexpected);
  stats.connections = 7;
  stats.turned_away = 1;
  stats.accept_failures = 5;
  stats.devices_dropped = 1;
  stats.log_lines_dropped = 12;
  // Below 256 ns each value has a bucket of its own; 200 000 ns falls in the bucket of
  // 199 680-200 703, whose middle stands for it.
  for (const std::uint64_t ns : {100u, 200000u, 300000u}) stats.round_trips.record(ns);
  return stats;
}

TEST(summary_text, shows_every_figure) {
  // Of three round trips p50 is the second, 200 000 ns, shown as its bucket's middle, about 200
  // 192 ns, hence 200.2 us. p99 has rank 3, the 300 000 ns sample.
  EXPECT_EQ(summary_text(busy_run()),
            "summary\n"
            "devices: 2 (1 failed, 3 refused at login)\n"
            "requests: 10\n"
            "good answers: 6\n"
            "errors: 4 (short answer 0, no answer 1, late 0, wrong unit 0, wrong function 0, bad "
            "byte count 0, bad crc 2, exception 0, unexpected 1, closed 0)\n"
            "abandoned: 1\n"
            "heartbeats: 4 (2 not shown)\n"
            "round trip: p50 200.2 us, p99 300.0 us, max 300.0 us\n"
            "connections: 7 (1 turned away at --max-devices, 5 accepts failed)\n"
            "dropped for unanswered polls: 1\n"
            "log lines dropped: 12\n");
  // Setting a target adds the line "devices done", which the text above lacks. The search includes
  // both neighbouring lines, so it pins the place of the new line as well.
  poll_stats wanted = busy_run();
  wanted.devices_wanted = 3;
  const std::string text = summary_text(wanted);
  EXPECT_NE(text.find("\ndevices: 2 (1 failed, 3 refused at login)\ndevices done: 1 of 3\n"
                      "requests: 10\n"),
            std::string::npos)
      << text;
  EXPECT_NE(summary_text({}).find("\nround trip: p50 0.0 us, p99 0.0 us, max 0.0 us\n"),
            std::string::npos);
}

TEST(summary_json, reads_back_what_it_wrote) {
  const poll_stats stats = busy_run();
  std::string why;
  const std::optional<poll_stats> back = read_summary_json(summary_json(stats), why);
  ASSERT_TRUE(back) << why;
  // The text leaves out some fields, output_failed among them, so equal text alone would not show
  // that they survived; the JSON comparison covers those.
  EXPECT_EQ(summary_text(*back), summary_text(stats));
  EXPECT_EQ(summary_json(*back), summary_json(stats));
  EXPECT_EQ(back->round_trips.count(), 3U);
  // The extremes come back exact, not as the middles of their buckets.
  EXPECT_EQ(back->round_trips.lowest(), 100U);
  EXPECT_EQ(back->round_trips.highest(), 300000U);
}

TEST(summary_json, a_summary_from_before_tls_reads_no_failed_handshakes) {
  poll_stats stats = busy_run();
  // A value other than 0 makes sure that the 0 read back below comes from the missing key and not
  // from the figure itself.
  stats.tls_handshakes_failed = 3;
  nlohmann::json older = nlohmann::json::parse(summary_json(stats));
  EXPECT_EQ(older["tls_handshakes_failed"], 3);
  older.erase("tls_handshakes_failed");
  std::string why;
  const std::optional<poll_stats> back = read_summary_json(older.dump(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->tls_handshakes_failed, 0);
  EXPECT_EQ(back->good, stats.good);
  // The allowance is not general: without turned_away the same summary is refused.
  older.erase("turned_away");
  EXPECT_FALSE(read_summary_json(older.dump(), why));
}

TEST(summary_json, carries_the_steps_of_a_plan_and_the_run_length) {
  poll_stats stats = busy_run();
  stats.duration_s = 12.5;
  stats.steps.resize(2);
  stats.steps[0] = {.name = "block_a",
                    .function = 3,
                    .unit = 2,
                    .address = 100,
                    .quantity = 10,
                    .interval_s = 0.5,
                    .requests = 7,
                    .good = 6,
                    .errors = 1,
                    .round_trips = {}};
  // The one sample is printed as 200.0 us below, although its bucket's middle would print as
  // 200.2: with nothing else recorded, the percentile is the exact value. The coil step records no
  // round trip at all, so its percentiles print as 0.0.
  stats.steps[0].round_trips.record(200000);
  stats.steps[1] = {.name = "coil",
                    .function = 5,
                    .unit = 1,
                    .address = 0,
                    .quantity = 1,
                    .interval_s = 2,
                    .requests = 3,
                    .good = 3,
                    .errors = 0,
                    .round_trips = {}};
  const std::string json = summary_json(stats);
  std::string why;
  const std::optional<poll_stats> back = read_summary_json(json, why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(summary_json(*back), json);
  EXPECT_DOUBLE_EQ(back->duration_s, 12.5);
  ASSERT_EQ(back->steps.size(), 2U);
  EXPECT_TRUE(back->steps[0].same_step(stats.steps[0]));
  EXPECT_FALSE(back->steps[0].same_step(stats.steps[1]));
  EXPECT_NE(summary_text(*back).find("\nstep block_a: requests 7, good answers 6, errors 1, p50 "
                                     "200.0 us, p99 200.0 us\nstep coil: requests 3, good "
                                     "answers 3, errors 0, p50 0.0 us, p99 0.0 us\n"),
            std::string::npos)
      << summary_text(*back);
  // Adding a run to itself doubles the counts of each step, 7 to 14 and 3 to 6, and matches steps
  // by their place in the list.
  poll_stats twice = *back;
  twice.add(*back);
  EXPECT_EQ(twice.steps[0].requests, 14);
  EXPECT_EQ(twice.steps[1].good, 6);
  EXPECT_EQ(twice.steps[0].round_trips.count(), 2U);
  EXPECT_DOUBLE_EQ(twice.duration_s, 12.5) << "runs side by side: the longest";
  // The bound 0.000262144 s is 262 144 ns, and histogram buckets are cumulative, so the 200 000 ns
  // sample counts under it. The coil step still gets its +Inf bucket, at 0.
  const std::string metrics = metrics_text(stats, 0);
  for (const char* line :
       {"rtupoll_step_requests_total{step=\"block_a\"} 7\n",
        "rtupoll_step_good_answers_total{step=\"coil\"} 3\n",
        "rtupoll_step_errors_total{step=\"block_a\"} 1\n",
        "rtupoll_step_round_trip_seconds_bucket{step=\"block_a\",le=\"0.000262144\"} 1\n",
        "rtupoll_step_round_trip_seconds_bucket{step=\"coil\",le=\"+Inf\"} 0\n",
        "rtupoll_step_round_trip_seconds_count{step=\"block_a\"} 1\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  EXPECT_EQ(metrics_text(busy_run(), 0).find("rtupoll_step_"), std::string::npos)
      << "no step figures without a plan";
}

TEST(summary_json, summaries_add_up_to_the_figures_of_the_whole) {
  poll_stats first = busy_run();
  poll_stats second;
  second.devices_seen = 5;
  second.devices_completed = 5;
  second.devices_wanted = 5;
  second.requests = 50;
  second.good = 49;
  second.count(poll_error::late);
  second.output_failed = true;
  // These fifty samples lie between the first run's 100 and 300 000 ns, so the merged extremes
  // must come from the first run while the count becomes 3 + 50.
  for (std::uint64_t ns = 1000; ns <= 50000; ns += 1000) second.round_trips.record(ns);

  poll_stats whole = first;
  whole.add(second);
  EXPECT_EQ(whole.devices_seen, 7);
  EXPECT_EQ(whole.devices_wanted, 5);
  EXPECT_EQ(whole.requests, 60);
  EXPECT_EQ(whole.good, 55);
  EXPECT_EQ(whole.error_total(), 5);
  EXPECT_TRUE(whole.output_failed);
  EXPECT_EQ(whole.round_trips.count(), 53U);
  EXPECT_EQ(whole.round_trips.lowest(), 100U);
  EXPECT_EQ(whole.round_trips.highest(), 300000U);

  std::string why;
  poll_stats merged = *read_summary_json(summary_json(first), why);
  merged.add(*read_summary_json(summary_json(second), why));
  // Merging after a trip through JSON must equal merging before it. Percentiles cannot be added,
  // so this holds only if the buckets themselves are carried over.
  EXPECT_EQ(summary_json(merged), summary_json(whole));
}

TEST(summary_json, refuses_what_is_not_a_summary) {
  const std::string good = summary_json(busy_run());
  // Swaps the first occurrence of part in a valid summary. The part has to match the writer's
  // spacing exactly; if it is not found, the expectation fails and names it.
  const auto without = [&](const std::string& part, const std::string& instead) {
    std::string text = good;
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    return at == std::string::npos ? text : text.replace(at, part.size(), instead);
  };
  // Each case breaks a single rule and expects its own reason: a negative number or a quoted one
  // is no count, 0 is no boolean, and histograms with another sub_bucket_bits cannot be added
  // bucket by bucket.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {without("\"requests\": 10", "\"requests\": -1"), "no count \"requests\""},
      {without("\"bad_crc\": 2", "\"bad_crc\": \"2\""), "no count \"bad_crc\""},
      {without("\"sub_bucket_bits\": 7", "\"sub_bucket_bits\": 5"),
       "the round trips were counted in other buckets"},
      {without("\"count\": 3", "\"count\": 4"), "the buckets do not add up to the count"},
      {without("\"output_failed\": false", "\"output_failed\": 0"), "no \"output_failed\""},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(reason);
    std::string why;
    EXPECT_FALSE(read_summary_json(text, why));
    EXPECT_EQ(why, reason);
  }
}

}  // namespace
}  // namespace rtusim::rtupoll
