// Devices with several servers, against real rtupolls on loopback: failover and back, and a link
// to each server at once sharing the device's registers.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

// Reads the whole file in binary mode, so the bytes come back unchanged. A path that can't be
// opened gives an empty string, which then fails in the JSON parse of the caller.
std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Expects one JSON object per line and keeps the order of the file, which the failover test relies
// on to find what came first. A line that isn't valid JSON makes parse throw, which fails the
// test.
std::vector<nlohmann::json> transcript_lines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream text(file_text(path));
  for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// A port no one listens on (for now): the system's choice, its listener closed at once.
std::uint16_t free_port() {
  return test::listen_on_loopback().port;
}

std::string address(const std::string& port) {
  return "127.0.0.1:" + port;
}

// Returns a reference into summary, so the summary must outlive every use of the result; passing a
// temporary would leave it dangling.
const nlohmann::json& server_figures(const nlohmann::json& summary, const std::string& server) {
  for (const nlohmann::json& s : summary["servers"]) {
    if (s["server"] == server) return s;
  }
  // Static, so the reference returned after a failed search stays valid once the function has
  // ended.
  static const nlohmann::json none = nlohmann::json::object();
  ADD_FAILURE() << "no figures for " << server << " in " << summary.dump();
  return none;
}

// Positive when later really comes after earlier: time_ns values 2,000,000,000 apart give 2.0.
double seconds_between(const nlohmann::json& earlier, const nlohmann::json& later) {
  return (later["time_ns"].get<double>() - earlier["time_ns"].get<double>()) / 1e9;
}

// The primary is down at the start: the device moves to its backup after two refused connects,
// and once the primary is up and the failback time has passed, it leaves the backup for it.
TEST(rtufleet_servers, failover_moves_to_the_backup_and_back_to_the_primary_after_its_time) {
  // The number is fixed before anything listens on it, so the same address can refuse the fleet at
  // first and serve it later.
  const std::string primary_port = std::to_string(free_port());
  test::rtupoll_run backup({"--interval-ms", "100", "--quiet"}, {"RTUPOLL_AUTH=c"});
  // Without a real port the fleet would have no backup to reach, and everything below would fail
  // for the wrong reason.
  ASSERT_NE(backup.port, "0");
  const std::string primary = address(primary_port);
  const std::string backup_server = address(backup.port);
  test::temporary_file json;
  test::temporary_file transcript;
  // The primary comes first in the list, which makes it the server to fail back to. Reconnect
  // bounds of 50 to 200 ms get the two refused connects over quickly, and a 2 s failback within a
  // 6 s run leaves time for answers from the primary afterwards.
  test::running_program fleet({RTUFLEET_BINARY,
                               "--server",
                               primary,
                               "--server",
                               backup_server,
                               "--failover-after",
                               "2",
                               "--failback-s",
                               "2",
                               "--reconnect-min-ms",
                               "50",
                               "--reconnect-max-ms",
                               "200",
                               "--duration",
                               "6",
                               "--summary-json",
                               json.path,
                               "--transcript",
                               transcript.path,
                               "--trace"},
                              {"RTUFLEET_AUTH=c"});
  // Up on the backup, then the primary comes up.
  fleet.wait_for_output("dev00001@" + backup_server + " login data:", 5000);
  // Started only once the device has logged in on the backup; any earlier and the first connects
  // could succeed, with no failover to test.
  test::running_program primary_poll(
      {RTUPOLL_BINARY, "--port", primary_port, "--interval-ms", "100", "--quiet"},
      {"RTUPOLL_AUTH=c"});
  // Makes sure the primary really accepts connections before the test goes on to wait for the end
  // of the run.
  primary_poll.wait_for_output("rtupoll listening on", 5000);

  const test::program_result result = fleet.finish(20000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("dev00001@" + primary + " connect server(127.0.0.1," + primary_port +
                            ") failed\n"),
            std::string::npos)
      << "the trace marks each line with the server: " << result.out;
  // The prefix already names the backup: a line about a move carries the server moved to, not the
  // one left. The failback line below does the same with the primary.
  EXPECT_NE(result.out.find("dev00001@" + backup_server + " failing over to " + backup_server),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("dev00001@" + primary + " failing back to " + primary),
            std::string::npos)
      << result.out;

  const nlohmann::json summary = nlohmann::json::parse(file_text(json.path));
  // Both references point into summary, which therefore stays in scope until the end of the test.
  const nlohmann::json& on_primary = server_figures(summary, primary);
  const nlohmann::json& on_backup = server_figures(summary, backup_server);
  // Once each as a rule; a machine so slow that the primary was not up by the failback time
  // goes round once more.
  EXPECT_GE(on_primary["link_ends"]["refused"], 2);
  EXPECT_GE(on_backup["logins"], 1);
  EXPECT_GE(on_backup["link_ends"]["failback"], 1);
  EXPECT_GT(on_backup["answers"], 0);
  EXPECT_GE(on_primary["logins"], 1);
  EXPECT_GT(on_primary["answers"], 0);
  // The run's total must be the sum of both servers, so an answer is neither lost nor counted
  // twice over a move.
  EXPECT_EQ(summary["answers"], on_primary["answers"].get<int>() + on_backup["answers"].get<int>());
  // The leading newline ties the match to the start of a line, so the address inside a trace line
  // can't satisfy it.
  EXPECT_NE(result.out.find("\nserver " + primary + ": logins "), std::string::npos) << result.out;

  // In the transcript: over to the backup, logged in there, and back after the failback time.
  const std::vector<nlohmann::json> events = transcript_lines(transcript.path);
  // These point at elements of events, which isn't changed after this, so they stay valid after
  // the loop.
  const nlohmann::json* failover = nullptr;
  const nlohmann::json* failback = nullptr;
  const nlohmann::json* login_on_primary = nullptr;
  int refused_before_failover = 0;
  for (const nlohmann::json& e : events) {
    // The start event is the one kind that need not name a server; the check below demands it of
    // the others.
    if (e["kind"] == "start") continue;
    EXPECT_TRUE(e.contains("server")) << e.dump();
    // Until the first failover the device has only tried the primary, so each close up to there
    // must be a refused connect to it. This stands before the line that sets failover, and later
    // closes, such as leaving the backup, are not counted.
    if (failover == nullptr && e["kind"] == "close") {
      EXPECT_EQ(e["server"], primary);
      EXPECT_EQ(e["cause"], "refused");
      ++refused_before_failover;
    }
    // Only the first of each kind is kept, since a slow machine may go round more than once and
    // the times below belong to the first round.
    if (e["kind"] == "failover" && failover == nullptr) failover = &e;
    if (e["kind"] == "failback" && failback == nullptr) failback = &e;
    if (e["kind"] == "login" && e["server"] == primary && login_on_primary == nullptr) {
      login_on_primary = &e;
    }
  }
  // ASSERT rather than EXPECT, because the pointers are dereferenced from here on.
  ASSERT_TRUE(failover != nullptr && failback != nullptr && login_on_primary != nullptr)
      << file_text(transcript.path);
  EXPECT_EQ(refused_before_failover, 2) << "over to the backup after the second refused connect";
  EXPECT_EQ((*failover)["server"], backup_server);
  EXPECT_EQ((*failback)["server"], primary);
  // The failback time is 2 s: 50 ms of slack below allows for small differences in when the two
  // events are stamped, and 1.5 s above for a loaded machine.
  EXPECT_GE(seconds_between(*failover, *failback), 1.95) << "not before its time";
  EXPECT_LT(seconds_between(*failover, *failback), 3.5) << "soon after it";
  EXPECT_GT(seconds_between(*failback, *login_on_primary), 0);

  // Neither rtupoll was given an end of its own here, so both are told to stop before finish waits
  // for them.
  kill(primary_poll.pid(), SIGTERM);
  kill(backup.program.pid(), SIGTERM);
  EXPECT_NE(primary_poll.finish(10000).out.find("good answers: "), std::string::npos);
  backup.program.finish(10000);
}

// One link to each server: each logs in and is answered, and what one writes the other reads.
TEST(rtufleet_servers, all_logs_in_to_each_server_and_the_links_share_the_registers) {
  test::temporary_file profile;
  {
    // The inner scope closes the stream, so the profile is fully written before the fleet is
    // started with it.
    std::ofstream file(profile.path);
    file << "[[units]]\nunit = 1\n[[units.holding_registers]]\naddress = 0\nvalue = 7\n"
            "writable = true\n";
  }
  // Function 6 writes a single register: this server keeps setting register 0 to 1234, while the
  // reader polls one register and should come to see that value.
  test::rtupoll_run writer(
      {"--function", "6", "--address", "0", "--write", "1234", "--interval-ms", "100", "--quiet"},
      {"RTUPOLL_AUTH=c"});
  test::rtupoll_run reader({"--count", "1", "--interval-ms", "100", "--quiet"}, {"RTUPOLL_AUTH=c"});
  ASSERT_NE(writer.port, "0");
  ASSERT_NE(reader.port, "0");
  const std::string writer_server = address(writer.port);
  const std::string reader_server = address(reader.port);
  test::temporary_file json;
  test::temporary_file transcript;
  // Two devices with a link to each of two servers make four links, the number behind the login
  // and gauge checks below. Port 0 lets the system choose the metrics port.
  test::running_program fleet(
      {RTUFLEET_BINARY, "--server", reader_server, "--server", writer_server, "--server-policy",
       "all", "--devices", "2", "--profile", profile.path, "--duration", "5", "--summary-json",
       json.path, "--transcript", transcript.path, "--metrics", "127.0.0.1:0"},
      {"RTUFLEET_AUTH=c"});
  // The metrics give each server's links, and promtool takes them.
  const int metrics_port = test::listening_port_of(fleet.pid(), 5000);
  ASSERT_GT(metrics_port, 0);
  const std::string scrape =
      "curl -sS --fail --max-time 5 http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
  // Each wanted text ends in a newline so that the whole value is compared: without it, 2 would
  // also match 20.
  const std::vector<std::string> wanted = {
      "rtufleet_server_links{server=\"" + writer_server + "\",state=\"online\"} 2\n",
      "rtufleet_server_logins_total{server=\"" + reader_server + "\"} 2\n",
      "rtufleet_devices{state=\"online\"} 4\n",  // the fleet's gauge counts links
  };
  // False for an empty text, so the loop below scrapes at least once and simply tries again when
  // curl printed nothing.
  const auto all_in = [&wanted](const std::string& text) {
    return std::all_of(wanted.begin(), wanted.end(), [&text](const std::string& line) {
      return text.find(line) != std::string::npos;
    });
  };
  std::string metrics;
  // Within the run's 5 s, however loaded the machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!all_in(metrics) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    metrics = test::run_program({"/bin/sh", "-c", scrape}, 10000).out;
  }
  EXPECT_TRUE(all_in(metrics)) << metrics;
  // Scraped again while the fleet is still running, so this must come before finish. The shell
  // returns the status of the last command in the pipe, which is promtool's verdict.
  const test::program_result checked =
      test::run_program({"/bin/sh", "-c", scrape + " | promtool check metrics"}, 10000);
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;

  const test::program_result result = fleet.finish(20000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;

  const nlohmann::json summary = nlohmann::json::parse(file_text(json.path));
  // Counts devices, not links: 2 here, where the online gauge above gave 4 for the same run.
  EXPECT_EQ(summary["devices"], 2);
  EXPECT_EQ(summary["never_logged_in"], 0);
  for (const std::string& server : {reader_server, writer_server}) {
    SCOPED_TRACE(server);
    const nlohmann::json& s = server_figures(summary, server);
    EXPECT_EQ(s["logins"], 2) << "each device once";
    EXPECT_GT(s["answers"], 4);
  }
  // Two devices times two servers, each link logging in once.
  EXPECT_EQ(summary["logins"], 4);

  // Each device's reads through the reader's link give 7 until the writer's link wrote 1234
  // (04d2), and 1234 from then on.
  int written_seen = 0;
  for (const nlohmann::json& e : transcript_lines(transcript.path)) {
    if (e["kind"] != "answer" || e["server"] != reader_server) continue;
    const std::string bytes = e["bytes"];
    // Unit 1, function 3, two data bytes: the reply to a read of one register. The value follows,
    // so 1234 shows as 04d2 right after this prefix.
    ASSERT_TRUE(bytes.starts_with("010302")) << bytes;
    if (bytes.starts_with("01030204d2")) ++written_seen;
  }
  EXPECT_GT(written_seen, 4) << file_text(transcript.path);

  for (test::rtupoll_run* poll : {&writer, &reader}) {
    kill(poll->program.pid(), SIGTERM);
    const test::program_result polled = poll->program.finish(10000);
    // Each rtupoll must have met both devices, which confirms the four links from the servers'
    // side.
    EXPECT_NE(polled.out.find("devices: 2 ("), std::string::npos) << polled.out;
  }
}

}  // namespace
}  // namespace rtusim
