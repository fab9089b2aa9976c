// rtufleet and rtupoll with --workers: one process started, several at work, one summary.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_status.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/scrape.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

using nlohmann::json;

// Reads the file whole, byte for byte. A file that can't be opened gives an empty string rather
// than an error, so a missing JSON summary shows up later, when json::parse throws on the empty
// text.
std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Looks up to 100 times, 50 ms apart, so about 5 s at most. On running out of time it returns the
// last list it got, which may be short or empty, so callers must check the size before they index
// it.
std::vector<pid_t> wait_for_children(pid_t pid, std::size_t count) {
  std::vector<pid_t> children;
  for (int turn = 0; turn < 100 && children.size() < count; ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    children = support::child_processes(pid);
  }
  return children;
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has died but
// has not been waited for still exists in this sense, so true also means that it was reaped. Gives
// up after about 5 s.
bool gone(pid_t pid) {
  for (int turn = 0; turn < 100; ++turn) {
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int port_in_metrics_line(const std::string& output) {
  const std::size_t at = output.find("metrics on http://127.0.0.1:");
  // 28 is the length of the text searched for, so atoi starts at the port's first digit and stops
  // after its last. A missing line gives -1 and a missing number 0, and the caller's check for
  // more than 0 catches both.
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 28);
}

TEST(workers, two_fleet_workers_against_two_rtupoll_workers_make_one_run_each) {
  test::temporary_file poll_json, poll_report, fleet_json, fleet_report;
  // The parent judges the thresholds over the workers' figures together, and writes the report.
  test::rtupoll_run server({"--workers", "2", "--interval-ms", "100", "--quiet", "--metrics",
                            "127.0.0.1:0", "--summary-json", poll_json.path, "--threshold",
                            "good>=99%", "--threshold", "p50<1us", "--report", poll_report.path},
                           {"RTUPOLL_AUTH=fleet-code"});
  ASSERT_NE(server.port, "0");
  const int metrics = port_in_metrics_line(server.program.wait_for_output("metrics on", 5000));
  ASSERT_GT(metrics, 0);
  // The process ids are taken while the workers run, because the check after the parent's end
  // needs them.
  const std::vector<pid_t> poll_workers = wait_for_children(server.program.pid(), 2);
  ASSERT_EQ(poll_workers.size(), 2U);

  // The code on the fleet's command line goes to its workers by their environment.
  test::running_program fleet({RTUFLEET_BINARY, "--port", server.port, "--devices", "40",
                               "--workers", "2", "--connect-rate", "0", "--duration", "30",
                               "--auth", "fleet-code", "--summary-json", fleet_json.path,
                               "--report", fleet_report.path});
  const std::vector<pid_t> fleet_workers = wait_for_children(fleet.pid(), 2);
  ASSERT_EQ(fleet_workers.size(), 2U);
  for (const pid_t worker : fleet_workers) {
    const std::string command = test::command_line_of(worker);
    EXPECT_EQ(command.find("fleet-code"), std::string::npos) << command;
    EXPECT_NE(command.find("--shard"), std::string::npos) << command;
  }

  // One scrape of the parent sees both workers' devices, under the names of one rtupoll.
  const test::figures scraped = test::scrape_until(
      metrics,
      [](const test::figures& f) {
        // The login series is looked up with count before at reads it, since an early scrape may
        // not hold it yet. 80 good answers from 40 devices are two each on average, so polling is
        // well under way when the wait ends.
        return f.count("rtupoll_logins_total{result=\"accepted\"}") &&
               f.at("rtupoll_logins_total{result=\"accepted\"}") == 40 &&
               f.at("rtupoll_good_answers_total") >= 80;
      },
      15000);
  EXPECT_EQ(scraped.at("rtupoll_logins_total{result=\"accepted\"}"), 40);
  EXPECT_EQ(scraped.at("rtupoll_connections_open"), 40);

  // SIGTERM to the parent reaches every worker; they end their polls and the parent sums them.
  kill(server.program.pid(), SIGTERM);
  // rtupoll is stopped and summed up before the fleet gets its own SIGTERM, so the two totals of
  // answers can be compared at the end.
  const test::program_result polled = server.program.finish(15000);
  for (const pid_t worker : poll_workers) EXPECT_TRUE(gone(worker));
  // One threshold passes; no round trip through two processes and the kernel takes under 1 us.
  EXPECT_EQ(polled.exit_status, 1) << polled.out << polled.err;
  // Counted, not just found: a worker that printed a summary of its own would make this 2 or 3.
  EXPECT_EQ(count_of(polled.out, "summary\n"), 1) << polled.out;
  EXPECT_EQ(count_of(polled.out, "threshold good>=99%: passed"), 1) << polled.out;
  EXPECT_EQ(count_of(polled.out, "threshold p50<1us: failed"), 1) << polled.out;
  EXPECT_EQ(count_of(polled.out, "rtupoll listening on"), 1) << polled.out;
  EXPECT_NE(polled.out.find("devices: 40 (0 failed, 0 refused at login)"), std::string::npos)
      << polled.out;
  const json poll_summary = json::parse(file_text(poll_json.path));
  EXPECT_EQ(poll_summary["devices_seen"], 40);
  EXPECT_EQ(poll_summary["connections"], 40);
  // The scrape already saw at least 80, and the total can only have grown since.
  EXPECT_GE(poll_summary["good"].get<long>(), 80);
  // Each good answer adds one round trip, so the two counts agree after the workers' figures are
  // merged.
  EXPECT_EQ(poll_summary["round_trip_ns"]["count"], poll_summary["good"]);
  ASSERT_EQ(poll_summary["thresholds"].size(), 2U);
  EXPECT_NE(file_text(poll_report.path).find("<html"), std::string::npos) << "by the parent";

  kill(fleet.pid(), SIGTERM);
  const test::program_result played = fleet.finish(15000);
  for (const pid_t worker : fleet_workers) EXPECT_TRUE(gone(worker));
  EXPECT_EQ(played.exit_status, 0) << played.out << played.err;
  EXPECT_EQ(count_of(played.out, "summary\n"), 1) << played.out;
  const json fleet_summary = json::parse(file_text(fleet_json.path));
  EXPECT_EQ(fleet_summary["devices"], 40) << "20 from each worker";
  // One login for each of the 40 devices: none logged in again after rtupoll went away.
  EXPECT_EQ(fleet_summary["logins"], 40);
  EXPECT_EQ(fleet_summary["answers"], poll_summary["good"])
      << "every answer the workers sent, rtupoll's workers took";
  EXPECT_GT(fleet_summary["series"]["points"].size(), 0U) << "the workers' series, added up";
  const std::string report = file_text(fleet_report.path);
  EXPECT_NE(report.find("<html"), std::string::npos) << "one report, by the parent";
}

TEST(workers, a_worker_that_dies_is_named_with_its_devices_and_fails_the_run) {
  test::rtupoll_run server({"--interval-ms", "100", "--quiet"}, {"RTUPOLL_AUTH=fleet-code"});
  ASSERT_NE(server.port, "0");
  test::running_program fleet({RTUFLEET_BINARY, "--port", server.port, "--devices", "10",
                               "--workers", "2", "--connect-rate", "0", "--duration", "30"},
                              {"RTUFLEET_AUTH=fleet-code"});
  const std::vector<pid_t> workers = wait_for_children(fleet.pid(), 2);
  ASSERT_EQ(workers.size(), 2U);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // figures written once
  // Which worker plays which shard shows on its command line.
  const pid_t second = test::command_line_of(workers[0]).find("--shard 1/2") != std::string::npos
                           ? workers[0]
                           : workers[1];
  // SIGKILL can't be caught, so the worker has no chance to write last figures or to report its
  // own end.
  kill(second, SIGKILL);
  // Passes only once the dead worker has been reaped, while the fleet's parent is still running.
  EXPECT_TRUE(gone(second));
  // Keeps the death apart from the SIGTERM that follows, so the worker dies in the middle of the
  // run and not during its orderly stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(fleet.pid(), SIGTERM);
  const test::program_result played = fleet.finish(15000);
  // 3 stands apart from the 1 of a failed threshold and the 2 of a usage error in the other tests
  // here.
  EXPECT_EQ(played.exit_status, 3) << played.out << played.err;
  EXPECT_NE(played.err.find("rtufleet: worker 1 of 2 (process " + std::to_string(second) +
                            ", devices dev00006 to dev00010) died: signal 9 (Killed)\n"),
            std::string::npos)
      << played.err;
  // The run still ends with its one summary, though a worker is lost.
  EXPECT_EQ(count_of(played.out, "summary\n"), 1) << played.out;
  kill(server.program.pid(), SIGTERM);
  server.program.finish(10000);
}

TEST(workers, refuses_what_several_workers_cannot_share) {
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case breaks one rule. The shard 0/2 has the form that workers get on their own command
  // lines, so it is refused only for standing beside --workers.
  const refusal cases[] = {
      {{RTUFLEET_BINARY, "--workers", "0", "--auth", "x"},
       "rtufleet: --workers 0: not a count from 1 to 1024, nor auto\n"},
      {{RTUFLEET_BINARY, "--workers", "2", "--shard", "0/2"},
       "rtufleet: --workers makes the shards itself\n"},
      {{RTUPOLL_BINARY, "--workers", "2", "--polls", "1", "--devices", "3"},
       "rtupoll: --devices counts the devices of one process: not with --workers\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.err);
    // The second case has no --auth, so the environment supplies a code and a missing one can't be
    // the reason for the refusal.
    const test::program_result result = test::run_program(c.args, 10000, {"RTUFLEET_AUTH=x"});
    EXPECT_EQ(result.exit_status, 2);
    // The whole of stderr is compared, so one extra line would fail the case.
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace rtusim
