// rtupoll as a load tester: a run bounded by --duration, judged by --threshold, polling devices
// per a --plan, against real devices on loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

const std::string examples = RTUSIM_EXAMPLES;

// Needs the port of a server already running, so rtupoll has to be started before this command is
// built.
std::vector<std::string> rtusim_device(const test::rtupoll_run& server) {
  return {RTUSIM_BINARY, "-i", "127.0.0.1", "-p", server.port, "-d",
          "dev",         "-a", "code",      "-n", "parser"};
}

// The first line of a text has no newline in front of it, so it is checked separately from the
// rest.
bool has_line_starting(const std::string& text, const std::string& start) {
  return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

// The search moves on by one character, so overlapping matches count as well: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// summary holds a discarded value when the file was not valid JSON, so callers check is_object
// before they index it.
struct judged_run {
  test::program_result result;
  nlohmann::json summary;
};

// Runs rtupoll for 1.5 s against one device. The order matters: the server must be up to give the
// device its port, and the JSON is read only once rtupoll has finished, when its summary has been
// written.
judged_run run_with_thresholds(const std::vector<std::string>& thresholds) {
  test::temporary_file json;
  std::vector<std::string> args{"--duration",     "1.5",    "--interval-ms", "20", "--quiet",
                                "--summary-json", json.path};
  for (const std::string& t : thresholds) args.insert(args.end(), {"--threshold", t});
  test::rtupoll_run server(args);
  EXPECT_NE(server.port, "0");
  test::running_program device(rtusim_device(server));
  // rtupoll is waited for first because --duration ends it by itself; the device is collected
  // after its server is gone.
  judged_run run{server.program.finish(20000), {}};
  device.finish(10000);
  // The last argument turns exceptions off, so a missing or broken summary reaches the caller as a
  // value and can be reported along with the program's output.
  run.summary = nlohmann::json::parse(json.text(), nullptr, false);
  return run;
}

TEST(rtupoll_load, thresholds_decide_the_exit_status_and_show_in_the_summary_and_json) {
  const judged_run kept = run_with_thresholds({"p99<5s", "good>=90%", "errors<10%"});
  EXPECT_EQ(kept.result.exit_status, 0) << kept.result.out;
  ASSERT_TRUE(kept.summary.is_object()) << kept.result.out;
  // 1.5 s at 20 ms allows about 75 polls; asking for more than 10 leaves room for a slow machine.
  EXPECT_GT(kept.summary["requests"].get<long>(), 10) << "about 1.5 s of polls every 20 ms";
  EXPECT_GE(kept.summary["duration_s"].get<double>(), 1.4);
  EXPECT_LT(kept.summary["duration_s"].get<double>(), 10.0);
  ASSERT_EQ(kept.summary["thresholds"].size(), 3U) << kept.summary.dump();
  // The thresholds stand in the order in which they were given, so they can be checked by index.
  EXPECT_EQ(kept.summary["thresholds"][0]["expression"], "p99<5s");
  EXPECT_EQ(kept.summary["thresholds"][1]["expression"], "good>=90%");
  EXPECT_EQ(kept.summary["thresholds"][1]["actual"], "100.000%");
  EXPECT_EQ(kept.summary["thresholds"][2]["actual"], "0.000%");
  for (const auto& t : kept.summary["thresholds"]) EXPECT_TRUE(t["passed"].get<bool>()) << t;
  // The figure is shown in the unit of its own bound, here seconds, so 0.00 at the start means a
  // p99 below 10 ms.
  EXPECT_TRUE(has_line_starting(kept.result.out, "threshold p99<5s: passed (0.00"))
      << kept.result.out;
  EXPECT_TRUE(has_line_starting(kept.result.out, "threshold good>=90%: passed (100.000%)"))
      << kept.result.out;

  // One bound that holds and one out of reach: a single failure is enough for status 1, and the
  // other threshold is still reported as passed.
  const judged_run broken = run_with_thresholds({"p99<5s", "max<1us"});
  EXPECT_EQ(broken.result.exit_status, 1) << broken.result.out;
  ASSERT_TRUE(broken.summary.is_object()) << broken.result.out;
  ASSERT_EQ(broken.summary["thresholds"].size(), 2U) << broken.summary.dump();
  EXPECT_TRUE(broken.summary["thresholds"][0]["passed"].get<bool>());
  EXPECT_FALSE(broken.summary["thresholds"][1]["passed"].get<bool>());
  const std::string actual = broken.summary["thresholds"][1]["actual"];
  // The unit is checked first; std::stod then reads the leading number and ignores the "us" behind
  // it. The same string must appear in the printed line below.
  EXPECT_TRUE(actual.ends_with("us") && std::stod(actual) >= 1.0) << actual;
  EXPECT_TRUE(has_line_starting(broken.result.out, "threshold max<1us: failed (" + actual + ")"))
      << broken.result.out;
  EXPECT_EQ(broken.summary["good"], broken.summary["requests"]) << "failed by its threshold alone";
}

// One step of the plan and what it should leave in the output. line starts with the end of the
// device's name and includes the step's name with its colon, which keeps set_point from matching
// the lines of set_points.
struct plan_step_seen {
  const char* name;
  double interval_s;
  const char* line;  // how rtupoll shows one of its answers, after the device's name
};

TEST(rtupoll_load, a_plan_polls_each_block_at_its_own_interval) {
  test::temporary_file plan;
  // The first two steps share address 0, so the value written by one can be seen in the answers to
  // the other. The third reads a different table, and its value is not checked.
  plan.write(R"([[step]]
name = "set_point"
function = "write_single_register"
address = 0
values = [420]
interval_s = 0.5

[[step]]
name = "set_points"
function = "read_holding_registers"
address = 0
quantity = 1
interval_s = 0.1

[[step]]
name = "running"
function = "read_discrete_inputs"
address = 0
quantity = 1
interval_s = 0.25
)");
  // Kept in the plan's order, because the summary's steps are matched to these by index.
  const std::vector<plan_step_seen> steps = {
      {"set_point", 0.5, "): set_point: wrote holding registers 0-0: 420 in "},
      // The write goes first, due with the others at the login and first in the plan: every read
      // shows what it wrote.
      {"set_points", 0.1, "): set_points: holding registers 0-0: 420 in "},
      {"running", 0.25, "): running: discrete inputs 0-0: "},
  };
  // Used both for the command line and for the bounds on the request counts, so the two cannot
  // drift apart.
  constexpr double duration_s = 2;
  test::temporary_file json;
  test::temporary_file fleet_json;
  // The first polls with the login, in the plan's order, so that the write comes first.
  test::rtupoll_run server({"--duration", std::to_string(duration_s), "--plan", plan.path,
                            "--poll-at-login", "--summary-json", json.path, "--threshold",
                            "good>=100%"});
  ASSERT_NE(server.port, "0");
  // A single device makes the request counts follow from the intervals alone. It does not
  // reconnect, so it can end after rtupoll has gone and write its own summary, which is compared
  // at the end.
  test::running_program fleet({RTUFLEET_BINARY, "--port", server.port, "--devices", "1",
                               "--profile", examples + "/pump_controller.toml", "--seed", "1",
                               "--no-reconnect", "--summary-json", fleet_json.path},
                              {"RTUFLEET_AUTH=c"});
  const test::program_result polled = server.program.finish(20000);
  EXPECT_EQ(fleet.finish(10000).exit_status, 0);
  EXPECT_EQ(polled.exit_status, 0) << polled.out;
  const nlohmann::json summary = nlohmann::json::parse(json.text(), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << polled.out;
  // The sizes must agree before the loop below indexes the summary by the position in steps.
  ASSERT_EQ(summary["steps"].size(), steps.size()) << summary.dump();
  // The settings show the plan, and none of the one-request defaults its steps replace.
  EXPECT_EQ(summary["settings"]["--plan"], plan.path);
  for (const char* replaced : {"--unit", "--function", "--address", "--count", "--interval-ms"}) {
    EXPECT_FALSE(summary["settings"].contains(replaced)) << replaced;
  }
  long requests = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const plan_step_seen& want = steps[k];
    SCOPED_TRACE(want.name);
    const nlohmann::json& step = summary["steps"][k];
    EXPECT_EQ(step["name"], want.name);
    EXPECT_DOUBLE_EQ(step["interval_s"].get<double>(), want.interval_s);
    const long asked = step["requests"];
    requests += asked;
    // One at the login, then one an interval after the one before was due, for the run's length.
    EXPECT_GE(asked, static_cast<long>(duration_s / want.interval_s * 0.6));
    // For set_point, 2 s at 0.5 s is 4 intervals: at least 2 requests, as 2.4 is cut to 2, and at
    // most 6, since the poll at the login comes on top of the intervals.
    EXPECT_LE(asked, static_cast<long>(duration_s / want.interval_s) + 2);
    EXPECT_EQ(step["answers"], asked);
    EXPECT_EQ(step["errors"], 0);
    EXPECT_GT(step["p50_us"].get<double>(), 0);
    EXPECT_GE(step["p99_us"].get<double>(), step["p50_us"].get<double>());
    // Each answer has to be shown with the expected text. For set_points that includes 420, so a
    // read that overtook the write would leave the count short.
    EXPECT_EQ(count_of(polled.out, want.line), static_cast<std::size_t>(asked)) << polled.out;
    EXPECT_TRUE(has_line_starting(polled.out, "step " + std::string(want.name) + ": requests " +
                                                  std::to_string(asked) + ", good answers " +
                                                  std::to_string(asked) + ", errors 0, p50 "))
        << polled.out;
  }
  // The total equals the sum over the steps, so nothing was polled outside the plan.
  EXPECT_EQ(summary["requests"], requests);
  // The device's own count: it answered every request of every step.
  const nlohmann::json device = nlohmann::json::parse(fleet_json.text(), nullptr, false);
  ASSERT_TRUE(device.is_object());
  EXPECT_EQ(device["requests"], requests);
  EXPECT_EQ(device["answers"], requests);

  // Merged, the steps add up by place and the thresholds are judged over the whole.
  const test::program_result merged =
      test::run_program({RTUPOLL_BINARY, "merge", json.path, json.path, "--threshold", "good>=100%",
                         "--threshold", "max<1us"},
                        10000);
  EXPECT_EQ(merged.exit_status, 1) << merged.out << merged.err;
  EXPECT_TRUE(has_line_starting(merged.out, "threshold good>=100%: passed (100.000%)"))
      << merged.out;
  EXPECT_TRUE(has_line_starting(merged.out, "threshold max<1us: failed (")) << merged.out;
  EXPECT_TRUE(has_line_starting(
      merged.out, "step set_points: requests " +
                      std::to_string(2 * summary["steps"][1]["requests"].get<long>()) + ", "))
      << merged.out;
  // The copy remains a readable summary and differs only in one interval, 1.0 instead of 0.5.
  // Steps add up by place, so summaries of different plans are refused, with the status 2 of a
  // refused command and the name of the file that did not fit.
  nlohmann::json other = summary;
  other["steps"][0]["interval_s"] = 1.0;
  test::temporary_file other_json;
  other_json.write(other.dump());
  const test::program_result mixed =
      test::run_program({RTUPOLL_BINARY, "merge", json.path, other_json.path}, 10000);
  EXPECT_EQ(mixed.exit_status, 2);
  EXPECT_EQ(mixed.err, "rtupoll merge: " + other_json.path +
                           ": polled with another plan than the summaries before it\n");
  const test::program_result bad =
      test::run_program({RTUPOLL_BINARY, "merge", json.path, "--threshold", "p95<1ms"}, 10000);
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find("no figure \"p95\""), std::string::npos) << bad.err;
}

TEST(rtupoll_load, plan_and_threshold_mistakes_stop_before_anything_listens) {
  test::temporary_file plan;
  plan.write("[[step]]\nname = \"a\"\nfunction = 3\naddress = 0\nquantity = 1\ninterval_s = 1\n");
  test::temporary_file broken;
  broken.write("[[step]]\nname = \"a\"\n");
  struct refused {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refused> cases = {
      {{"--plan", plan.path, "--count", "3"},
       "rtupoll: --count goes without --plan: a plan gives each step its unit, function, "
       "address, quantity or values, and interval\n"},
      {{"--plan", plan.path, "--interval-ms", "10"},
       "rtupoll: --interval-ms goes without --plan: a plan gives each step its unit, function, "
       "address, quantity or values, and interval\n"},
      {{"--plan", broken.path},
       "rtupoll: --plan: " + broken.path + ":1: step[0].function: expected the step's function\n"},
      {{"--threshold", "p99<50"},
       "rtupoll: --threshold \"p99<50\": p99 is bounded by a time with its unit, us, ms or s, "
       "such as 50ms\n"},
  };
  for (const refused& c : cases) {
    // The trace reads the first two arguments, so every case needs at least an option and its
    // value.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> command{RTUPOLL_BINARY};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const test::program_result result = test::run_program(command, 10000);
    EXPECT_EQ(result.exit_status, 2);
    // The whole of the error output is compared, so any further message would fail the case;
    // standard output must stay empty.
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // Here only the status is checked, not the wording of the refusal.
  const test::program_result zero = test::run_program({RTUPOLL_BINARY, "--duration", "0"}, 10000);
  EXPECT_EQ(zero.exit_status, 2) << "a run of no length";
}

}  // namespace
}  // namespace rtusim
