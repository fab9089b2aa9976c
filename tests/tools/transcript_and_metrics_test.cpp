// rtufleet and rtupoll with --transcript and --metrics: what a scrape shows against the summaries
// at the end, and what the two transcripts say against each other and the wire.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/login.h"
#include "modbus/crc16.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/scrape.h"
#include "support/temporary_file.h"
#include "tools/common/histogram.h"

namespace rtusim {
namespace {

using nlohmann::json;
using test::bytes;
using test::figures;
using test::scrape;
using test::scrape_until;

// Reads the whole file in binary mode, so no byte is translated on the way. A file that cannot be
// opened gives an empty string rather than an error, which the callers then notice as a failed
// parse or an empty transcript.
std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Takes one JSON value per line, in file order. A missing or empty file gives an empty vector, so
// callers check for that before they use front() or an index.
std::vector<json> transcript_of(const std::string& path) {
  std::vector<json> events;
  std::istringstream lines(file_text(path));
  for (std::string line; std::getline(lines, line);) {
    // The false turns the parser's exceptions off. A bad line becomes a discarded value, which the
    // next line reports without ending the test, so the remaining lines are still parsed.
    events.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(events.back().is_discarded()) << "not JSON: " << line;
  }
  return events;
}

// An event's time on the system clock: its transcript's start plus its own time.
std::int64_t unix_ns(const std::vector<json>& transcript, const json& event) {
  // The first event must carry unix_ns, so the transcript may not be empty, and the event has to
  // come from that same transcript, as its time_ns counts from that start.
  return transcript.front()["unix_ns"].get<std::int64_t>() + event["time_ns"].get<std::int64_t>();
}

// Gives -1 when the line is absent and 0 when no digits follow the colon, so callers test for a
// port above 0.
int port_in_metrics_line(const std::string& output) {
  const std::size_t at = output.find("metrics on http://127.0.0.1:");
  // The searched text is 28 characters long, so the conversion starts right after the colon, and
  // atoi stops at the first character that is not a digit.
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 28);
}

// Five devices log in to rtupoll and are polled once each. The steps depend on their order: a
// program's metrics can be scraped only while it runs, and its summary is read only after it has
// ended, so each side is scraped, then stopped, then compared. rtupoll stops first, because the
// fleet still has to show how its links ended.
TEST(transcript_and_metrics, scrapes_match_the_summaries_and_the_transcripts_join) {
  constexpr int device_count = 5;
  test::temporary_file poll_json, poll_transcript, fleet_json, fleet_transcript;
  // One poll a device, the next not for a minute: the figures then stay as they are.
  test::rtupoll_run server({"--interval-ms", "60000", "--poll-at-login", "--quiet", "--metrics",
                            "127.0.0.1:0", "--summary-json", poll_json.path, "--transcript",
                            poll_transcript.path});
  ASSERT_NE(server.port, "0");
  // rtupoll listens on two ports, one for devices and one for metrics, so the metrics port is
  // taken from the line it prints.
  const int poll_metrics = port_in_metrics_line(server.program.wait_for_output("metrics on", 5000));
  ASSERT_GT(poll_metrics, 0);
  // The long reconnect limits keep the devices from logging in again once rtupoll has gone, which
  // would add to the counts compared below.
  test::running_program fleet(
      {RTUFLEET_BINARY, "--port", server.port, "--devices", std::to_string(device_count),
       "--connect-rate", "0", "--seed", "7", "--reconnect-min-ms", "600000", "--reconnect-max-ms",
       "600000", "--metrics", "127.0.0.1:0", "--summary-json", fleet_json.path, "--transcript",
       fleet_transcript.path},
      {"RTUFLEET_AUTH=secret-code"});
  // The fleet connects out to its server, so the metrics port is the one it listens on and can be
  // found from its process id.
  const int fleet_metrics = test::listening_port_of(fleet.pid(), 5000);
  ASSERT_GT(fleet_metrics, 0);

  const figures polled = scrape_until(
      poll_metrics,
      [](const figures& f) {
        // The count comes before the lookup, so that a page which does not have the metric yet
        // means "try again" and not a failed lookup.
        return f.count("rtupoll_good_answers_total") && f.at("rtupoll_good_answers_total") == 5;
      },
      10000);
  const figures answered = scrape_until(
      fleet_metrics,
      [](const figures& f) {
        return f.count("rtufleet_requests_total{result=\"answered\"}") &&
               f.at("rtufleet_requests_total{result=\"answered\"}") == 5;
      },
      10000);
  // Holds because rtupoll is still running at this point; after its SIGINT the same devices show
  // as waiting.
  EXPECT_EQ(answered.at("rtufleet_devices{state=\"online\"}"), 5);

  // rtupoll stops: its figures are those of the last scrape, and the devices see their links
  // closed.
  kill(server.program.pid(), SIGINT);
  // Waiting for the exit comes before reading the summary file, which could otherwise be missing
  // or incomplete.
  const test::program_result poll_end = server.program.finish(10000);
  EXPECT_EQ(poll_end.exit_status, 0) << poll_end.out << poll_end.err;
  const json poll_summary = json::parse(file_text(poll_json.path));
  // The metric's name on the page, then the key in the JSON summary. Accepted logins can be
  // compared with devices_seen here because each device logs in once.
  const std::vector<std::pair<std::string, std::string>> poll_pairs = {
      {"rtupoll_requests_total", "requests"},
      {"rtupoll_good_answers_total", "good"},
      {"rtupoll_heartbeats_total", "heartbeats"},
      {"rtupoll_logins_total{result=\"accepted\"}", "devices_seen"},
      {"rtupoll_logins_total{result=\"refused\"}", "logins_refused"},
      {"rtupoll_connections_total{result=\"served\"}", "connections"},
      {"rtupoll_bytes_total{direction=\"in\"}", "bytes_in"},
      {"rtupoll_bytes_total{direction=\"out\"}", "bytes_out"},
      {"rtupoll_abandoned_total", "abandoned"},
  };
  for (const auto& [metric, key] : poll_pairs) {
    SCOPED_TRACE(metric);
    // Fatal, so that a missing metric ends the test under its own name instead of reaching the
    // lookup.
    ASSERT_TRUE(polled.count(metric));
    EXPECT_EQ(polled.at(metric), poll_summary[key].get<double>());
  }
  // A counter that has counted nothing must still be on the page with a 0, as the lookup needs it
  // to be there.
  EXPECT_EQ(polled.at("rtupoll_errors_total{kind=\"bad_crc\"}"), 0);
  EXPECT_EQ(polled.at("rtupoll_connections_open"), 5);
  // The histogram's buckets, from the JSON summary's own.
  tools::histogram round_trips;
  // Each pair is a bucket's index and its count. Filling a histogram with them lets the test use
  // the programs' own bucket_of to find where a bound lies.
  for (const json& pair : poll_summary["round_trip_ns"]["buckets"]) {
    round_trips.add_to_bucket(pair[0].get<std::size_t>(), pair[1].get<std::uint64_t>());
  }
  EXPECT_EQ(polled.at("rtupoll_round_trip_seconds_count"), 5);
  std::uint64_t below_a_millisecond = 0;  // 2^20 ns
  // The page's buckets are cumulative, so the one labelled 0.001048576 s, which is 1048576 ns or
  // 2^20 ns, is compared with the sum of the buckets before the one that 2^20 falls in.
  for (std::size_t k = 0; k < tools::histogram::bucket_of(1 << 20); ++k) {
    below_a_millisecond += round_trips.bucket(k);
  }
  EXPECT_EQ(polled.at("rtupoll_round_trip_seconds_bucket{le=\"0.001048576\"}"),
            static_cast<double>(below_a_millisecond));
  // The +Inf bucket takes in all observations, so it equals the histogram's count of 5 checked
  // above.
  EXPECT_EQ(polled.at("rtupoll_round_trip_seconds_bucket{le=\"+Inf\"}"), 5);

  // The devices learn of rtupoll's end through their sockets, at moments of their own, so the test
  // waits until all five links are counted as closed before it stops the fleet.
  const figures ended = scrape_until(
      fleet_metrics,
      [](const figures& f) {
        return f.count("rtufleet_link_ends_total{cause=\"closed\"}") &&
               f.at("rtufleet_link_ends_total{cause=\"closed\"}") == 5;
      },
      10000);
  EXPECT_EQ(ended.at("rtufleet_devices{state=\"waiting\"}"), 5) << "for their backoff";
  kill(fleet.pid(), SIGINT);
  const test::program_result fleet_end = fleet.finish(10000);
  EXPECT_EQ(fleet_end.exit_status, 0) << fleet_end.out << fleet_end.err;
  const json fleet_summary = json::parse(file_text(fleet_json.path));
  // The values are taken out here, unlike in poll_pairs, because two of them lie one level down,
  // under link_ends.
  const std::vector<std::pair<std::string, json>> fleet_pairs = {
      {"rtufleet_logins_total", fleet_summary["logins"]},
      {"rtufleet_requests_total{result=\"answered\"}", fleet_summary["answers"]},
      {"rtufleet_requests_total{result=\"error_command\"}", fleet_summary["error_commands"]},
      {"rtufleet_heartbeats_total", fleet_summary["heartbeats"]},
      {"rtufleet_bytes_total{direction=\"in\"}", fleet_summary["bytes_in"]},
      {"rtufleet_bytes_total{direction=\"out\"}", fleet_summary["bytes_out"]},
      {"rtufleet_link_ends_total{cause=\"closed\"}", fleet_summary["link_ends"]["closed"]},
      {"rtufleet_link_ends_total{cause=\"refused\"}", fleet_summary["link_ends"]["refused"]},
      {"rtufleet_lines_dropped_total{output=\"transcript\"}", fleet_summary["transcript_dropped"]},
  };
  for (const auto& [metric, value] : fleet_pairs) {
    SCOPED_TRACE(metric);
    ASSERT_TRUE(ended.count(metric));
    EXPECT_EQ(ended.at(metric), value.get<double>());
  }
  EXPECT_EQ(fleet_summary["answers"], 5);
  EXPECT_EQ(poll_summary["bytes_out"], fleet_summary["bytes_in"]) << "the same bytes";

  // The transcripts: every line JSON, and what one side sent is what the other took.
  const std::vector<json> device_side = transcript_of(fleet_transcript.path);
  const std::vector<json> server_side = transcript_of(poll_transcript.path);
  ASSERT_FALSE(device_side.empty());
  ASSERT_FALSE(server_side.empty());
  EXPECT_EQ(device_side.front()["program"], "rtufleet");
  EXPECT_EQ(server_side.front()["program"], "rtupoll");
  // This search covers text written in the clear. The bytes fields are in hex, where the secret
  // would look different, and the login comparison below covers those.
  EXPECT_EQ(file_text(fleet_transcript.path).find("secret-code"), std::string::npos);
  // Device id, then kind, then the events in file order. Events without a device, such as a
  // program's start, are left out.
  std::map<std::string, std::map<std::string, std::vector<json>>> fleet_events, poll_events;
  for (const json& e : device_side) {
    if (e.contains("device")) fleet_events[e["device"]][e["kind"]].push_back(e);
  }
  for (const json& e : server_side) {
    if (e.contains("device")) poll_events[e["device"]][e["kind"]].push_back(e);
  }
  // Connects on the server's side are found by socket address, which the two transcripts share:
  // the device's local address is the server's peer.
  std::map<std::string, std::string> server_connects;  // peer address: the connect's line
  for (const json& e : server_side) {
    if (e["kind"] == "connect") server_connects[e["peer"]] = e.dump();
  }
  // Has to come before the loop, where the [] lookup would itself add an entry for an id that is
  // missing.
  ASSERT_EQ(fleet_events.size(), 5U);
  for (int n = 1; n <= device_count; ++n) {
    // Four zeros and one digit, dev00001 to dev00005. This form of the id holds for up to nine
    // devices.
    const std::string id = "dev0000" + std::to_string(n);
    SCOPED_TRACE(id);
    // A device or kind that never appeared gives an empty vector through [], so the size checks
    // below fail cleanly, and they must stay ahead of each [0].
    auto& mine = fleet_events[id];
    auto& theirs = poll_events[id];
    ASSERT_EQ(mine["connect"].size(), 1U);
    EXPECT_TRUE(server_connects.count(mine["connect"][0]["local"]))
        << "the device's own address is the peer the server saw";
    ASSERT_EQ(mine["login"].size(), 1U);
    // The transcript holds the login frame in hex with the secret replaced. As the server's line
    // is compared with this one, it has to be redacted in the same way.
    EXPECT_EQ(mine["login"][0]["bytes"],
              test::hex(test::bytes_of("*" + id + "#<redacted>#parser*")));
    ASSERT_EQ(theirs["login"].size(), 1U);
    EXPECT_EQ(theirs["login"][0]["bytes"], mine["login"][0]["bytes"]);
    ASSERT_EQ(mine["request"].size(), 1U);
    ASSERT_EQ(theirs["request"].size(), 1U);
    ASSERT_EQ(mine["answer"].size(), 1U);
    ASSERT_EQ(theirs["answer"].size(), 1U);
    // A Modbus read of holding registers: unit 1, function 3, start address 0, two registers, then
    // the CRC with its low byte first.
    EXPECT_EQ(mine["request"][0]["bytes"], "010300000002c40b");
    EXPECT_EQ(theirs["request"][0]["bytes"], mine["request"][0]["bytes"]);
    EXPECT_EQ(theirs["answer"][0]["bytes"], mine["answer"][0]["bytes"]);
    EXPECT_EQ(theirs["answer"][0]["status"], "good");
    // On one time line, the request goes out before the device takes it, and the answer comes
    // after the device sent it. Each program reads its two clocks one after the other at its
    // start, which a loaded machine (the sanitizer build on a few cores) can part by a few
    // milliseconds; a wrong epoch or unit is off by far more.
    constexpr std::int64_t slack = 10'000'000;
    EXPECT_LE(unix_ns(server_side, theirs["request"][0]),
              unix_ns(device_side, mine["request"][0]) + slack);
    EXPECT_LE(unix_ns(device_side, mine["answer"][0]),
              unix_ns(server_side, theirs["answer"][0]) + slack);
    ASSERT_EQ(mine["close"].size(), 1U);
    // One link end seen from both sides: the device sees its peer close the link, while rtupoll
    // names its own reason, stopped.
    EXPECT_EQ(mine["close"][0]["cause"], "closed");
    ASSERT_EQ(mine["reconnect"].size(), 1U);
    // A draw up to ten minutes; with --seed 7 none is below 9 s, far more than this test takes.
    EXPECT_LE(mine["reconnect"][0]["delay_ms"], 600000);
    EXPECT_GE(mine["reconnect"][0]["delay_ms"], 9000);
    ASSERT_EQ(theirs["close"].size(), 1U);
    EXPECT_EQ(theirs["close"][0]["cause"], "stopped");
  }
}

// The test itself is the server here, on a bare socket, so it decides which bytes the device gets
// and when the link ends.
TEST(transcript_and_metrics, the_device_side_shows_error_commands_and_heartbeats) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::temporary_file transcript;
  test::running_program fleet(
      {RTUFLEET_BINARY, "--port", std::to_string(listener.port), "--heartbeat-s", "1",
       "--no-reconnect", "--transcript", transcript.path},
      {"RTUFLEET_AUTH=c"});
  test::owned_socket device = test::accept_within(listener, 10000);
  ASSERT_GE(device.get(), 0);
  // The login is 19 bytes with the one-letter secret. Taking it off the stream makes the next read
  // start at whatever the device sends after it.
  const bytes login = test::read_exactly(device.get(), 19, 5000);  // *dev00001#c#parser*
  // A Modbus write of a single register: unit 1, function 6, register 1, value 3, then the CRC.
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  test::write_all(device.get(), write);
  // The very next bytes after the write must be the heartbeat, which also shows that the device
  // sent no reply to the write. An answer would be read here in its place.
  const bytes heartbeat = test::read_exactly(device.get(), 4, 5000);
  EXPECT_EQ(heartbeat, test::bytes_of("*##*"));
  // Closing right after the first heartbeat, well before the next is due a second later, is what
  // lets the list below hold exactly one. With --no-reconnect the fleet then ends without a
  // signal.
  device.reset();
  EXPECT_EQ(fleet.finish(10000).exit_status, 0);
  std::vector<std::string> seen;
  for (const json& e : transcript_of(transcript.path)) {
    // A field that an event lacks counts as empty text, so the start event becomes "start " with
    // its trailing space and the close event becomes "close closed".
    seen.push_back(e["kind"].get<std::string>() + " " + e.value("bytes", "") +
                   e.value("cause", ""));
  }
  // The whole transcript in order, so an extra event fails the test as much as a missing one.
  // 2a23232a is *##* in hex.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "start ", "connect ",
                      "login " + test::hex(test::bytes_of("*dev00001#<redacted>#parser*")),
                      "request " + test::hex(write), "error command " + test::hex(write),
                      "heartbeat 2a23232a", "close closed"}));
}

// Looks at one broken answer in three places: on the wire, in the metrics and in the transcript.
// The scrape comes before the link is closed, because the fleet ends with its link.
TEST(transcript_and_metrics, a_fault_shows_with_the_bytes_that_went_out_and_is_counted) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::temporary_file transcript;
  test::running_program fleet(
      {RTUFLEET_BINARY, "--port", std::to_string(listener.port), "--fault", "crc=1",
       "--no-reconnect", "--transcript", transcript.path, "--metrics", "0"},
      {"RTUFLEET_AUTH=c"});
  test::owned_socket device = test::accept_within(listener, 10000);
  ASSERT_GE(device.get(), 0);
  ASSERT_EQ(test::read_exactly(device.get(), 19, 5000).size(), 19U);  // *dev00001#c#parser*
  const bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  test::write_all(device.get(), request);
  // The answer to a read of two registers is 9 bytes: unit, function, byte count, four bytes of
  // data and two of CRC.
  const bytes wire = test::read_exactly(device.get(), 9, 5000);
  ASSERT_EQ(wire.size(), 9U);
  // The CRC taken over a whole Modbus frame, its own CRC included, is 0 when the frame is intact,
  // so any other result means a broken one.
  EXPECT_NE(modbus::crc16_modbus(wire.data(), wire.size()), 0) << "the CRC is broken on purpose";
  const figures counted = scrape(test::listening_port_of(fleet.pid(), 5000));
  EXPECT_EQ(counted.at("rtufleet_faults_total{kind=\"crc\"}"), 1);
  EXPECT_EQ(counted.at("rtufleet_faults_total{kind=\"drop\"}"), 0);
  device.reset();
  EXPECT_EQ(fleet.finish(10000).exit_status, 0);
  const std::vector<json> events = transcript_of(transcript.path);
  // The start, connect and login events take places 0 to 2, so six events are the fewest that make
  // index 5 valid.
  ASSERT_GE(events.size(), 6U);
  EXPECT_EQ(events[3]["kind"], "request");
  EXPECT_EQ(events[4]["kind"], "answer") << "the answer as the session made it";
  const std::string made = events[4]["bytes"];
  // Sixteen hex digits are the first 8 of the 9 bytes. With those equal and the whole different,
  // the fault lies in the last byte, the second half of the CRC.
  EXPECT_EQ(made.substr(0, 16), test::hex(wire).substr(0, 16));
  EXPECT_NE(made, test::hex(wire));
  EXPECT_EQ(events[5]["kind"], "fault");
  EXPECT_EQ(events[5]["fault"], "crc");
  EXPECT_EQ(events[5]["bytes"], test::hex(wire)) << "the bytes that went out";
}

// One listener does two jobs: it holds a port that --metrics then cannot have, and it is the
// server that rtufleet would connect to if it started in spite of the error.
TEST(transcript_and_metrics, a_transcript_or_metrics_port_that_cannot_be_had_stops_the_start) {
  const test::loopback_listener taken = test::listen_on_loopback();
  const std::string port = std::to_string(taken.port);
  struct start_case {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected text is compared whole, so standard error must hold this one line and nothing
  // else.
  const std::vector<start_case> cases = {
      {{RTUFLEET_BINARY, "--port", port, "--transcript", "/nonexistent-dir/t"},
       "rtufleet: --transcript: cannot write /nonexistent-dir/t: No such file or directory\n"},
      {{RTUFLEET_BINARY, "--port", port, "--metrics", port},
       "rtufleet: --metrics: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {{RTUFLEET_BINARY, "--port", port, "--metrics", "x:y"},
       "rtufleet: --metrics: not HOST:PORT with a port of 0 to 65535: x:y\n"},
      {{RTUPOLL_BINARY, "--port", "0", "--transcript", "/nonexistent-dir/t"},
       "rtupoll: --transcript: cannot write /nonexistent-dir/t: No such file or directory\n"},
      {{RTUPOLL_BINARY, "--port", "0", "--metrics", port},
       "rtupoll: --metrics: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const test::program_result result = test::run_program(c.args, 10000, {"RTUFLEET_AUTH=c"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, c.err);
  }
  // The system completes connections to a listening socket even before they are accepted, so one
  // look after all the cases would still find an attempt made in any of them.
  EXPECT_FALSE(test::accept_within(taken, 100).get() >= 0) << "nothing connected";
}

// rtupoll and rtufleet with --metrics on a port of the system's choosing, each with the port its
// figures are served on.
struct watched_program {
  // Also the prefix of the program's own metrics and of its --version line, and what the tests
  // choose the binary by.
  std::string name;
  std::unique_ptr<test::running_program> program;
  // Stays or becomes -1 when no port was found, so tests check for a value above 0 before using
  // it.
  int metrics_port = -1;
};

// both_more goes to each of them, fleet_more to rtufleet alone.
std::vector<watched_program> start_both_watched(const test::loopback_listener& fleet_server,
                                                const std::vector<std::string>& fleet_more = {},
                                                const std::vector<std::string>& both_more = {}) {
  std::vector<watched_program> both;
  // rtupoll goes in first, and a test below relies on that when it signals both[0].
  watched_program& poll = both.emplace_back();
  poll.name = "rtupoll";
  std::vector<std::string> poll_args = {RTUPOLL_BINARY, "--port",    "0",
                                        "--quiet",      "--metrics", "127.0.0.1:0"};
  poll_args.insert(poll_args.end(), both_more.begin(), both_more.end());
  poll.program = std::make_unique<test::running_program>(poll_args);
  poll.metrics_port = port_in_metrics_line(poll.program->wait_for_output("metrics on", 5000));
  // Adding the second element can move the first, so the poll reference must not be used from here
  // on.
  watched_program& fleet = both.emplace_back();
  fleet.name = "rtufleet";
  // The fleet's two devices connect to the test's own listener and not to the rtupoll started
  // above, so the two programs run independently.
  std::vector<std::string> args = {RTUFLEET_BINARY, "--port", std::to_string(fleet_server.port),
                                   "--devices",     "2",      "--metrics",
                                   "127.0.0.1:0"};
  args.insert(args.end(), fleet_more.begin(), fleet_more.end());
  args.insert(args.end(), both_more.begin(), both_more.end());
  fleet.program =
      std::make_unique<test::running_program>(args, std::vector<std::string>{"RTUFLEET_AUTH=c"});
  fleet.metrics_port = test::listening_port_of(fleet.program->pid(), 5000);
  return both;
}

// With --fail, curl prints no body for an HTTP error, and the exit status is not looked at here. A
// failed fetch therefore comes back as empty text, in which the callers' searches find nothing.
std::string fetch(int port, const std::string& path) {
  return test::run_program({"/usr/bin/curl", "-sS", "--fail", "--max-time", "5",
                            "http://127.0.0.1:" + std::to_string(port) + path},
                           10000)
      .out;
}

TEST(transcript_and_metrics, both_programs_follow_the_exporter_conventions_that_promtool_checks) {
  const test::loopback_listener fleet_server = test::listen_on_loopback();
  // Without promtool the other checks still run, and the test is marked as skipped only at its
  // end.
  const bool have_promtool = access("/usr/bin/promtool", X_OK) == 0;
  // One process, and the parent of workers, whose pages add up the workers' figures.
  for (const std::vector<std::string>& both_more :
       {std::vector<std::string>{}, std::vector<std::string>{"--workers", "2"}}) {
    std::vector<watched_program> both = start_both_watched(fleet_server, {}, both_more);
    for (watched_program& p : both) {
      SCOPED_TRACE(p.name + (both_more.empty() ? "" : " with workers"));
      ASSERT_GT(p.metrics_port, 0);
      const std::string binary = p.name == "rtupoll" ? RTUPOLL_BINARY : RTUFLEET_BINARY;
      const std::string version = test::run_program({binary, "--version"}, 5000).out;
      ASSERT_TRUE(version.starts_with(p.name + " ")) << version;
      // Drops the name and the space before the number, and the newline after it. For "rtupoll
      // 1.2\n", 12 characters long, this takes 12 - 7 - 2 = 3 characters from position 8, which
      // gives "1.2".
      const std::string number =
          version.substr(p.name.size() + 1, version.size() - p.name.size() - 2);
      const std::string text = fetch(p.metrics_port, "/metrics");
      // The leading newline ties the match to the start of a line, so the same text inside another
      // line does not count.
      EXPECT_NE(text.find("\n" + p.name + "_build_info{version=\"" + number + "\"} 1\n"),
                std::string::npos)
          << text;
      for (const std::string family : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                                       "process_open_fds", "process_start_time_seconds"}) {
        EXPECT_NE(text.find("\n# TYPE " + family + " "), std::string::npos) << family;
      }
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) continue;
        const std::size_t close = line.rfind('}');
        // Looks at what comes before the last closing brace, so the space that parts the labels
        // from the value is not counted. A line without labels gives an empty piece and passes,
        // while x{kind="bad crc"} 3 would fail.
        EXPECT_EQ(line.substr(0, close == std::string::npos ? 0 : close).find(' '),
                  std::string::npos)
            << "a label value with a space: " << line;
      }
      EXPECT_NE(fetch(p.metrics_port, "/").find("<a href=\"/metrics\">"), std::string::npos);
      if (have_promtool) {
        test::temporary_file scraped;
        scraped.write(text);
        // promtool check metrics reads the page from its standard input, hence the shell and its
        // redirection.
        const test::program_result checked = test::run_program(
            {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + scraped.path}, 10000);
        EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
      }
      kill(p.program->pid(), SIGINT);
      // A signal of 0 means that the program handled SIGINT and exited by itself.
      EXPECT_EQ(p.program->finish(10000).signal, 0);
    }
  }
  if (!have_promtool) GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
}

// A client that sends a request one byte a second from a thread of its own, for as long as the
// object lives or the server keeps the connection.
class trickling_client {
 public:
  explicit trickling_client(int port)
      : socket_(test::connect_to_loopback(static_cast<std::uint16_t>(port))) {
    // Started in the body, when all members have been set up, since the thread uses socket_ and
    // done_ at once.
    thread_ = std::thread([this] {
      // The blank line that ends HTTP headers is left out, so the request stays incomplete even
      // when all of it has been sent. Its 48 bytes take about 48 seconds, far longer than the test
      // allows the programs.
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: trickling.example\r\n";
      for (std::size_t k = 0; k < request.size() && !done_; ++k) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the whole test program. A failed connect also ends the loop here, at the first byte.
        if (send(socket_.get(), &request[k], 1, MSG_NOSIGNAL) != 1) break;
        // The second is waited out in ten steps, so the destructor is held up for about a tenth of
        // a second and not a whole one.
        for (int wait = 0; wait < 10 && !done_; ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  ~trickling_client() {
    // The flag goes first, or the join would wait for the rest of the request. The join has to
    // come before the members go, as the thread uses the socket and destroying a running
    // std::thread ends the program.
    done_ = true;
    thread_.join();
  }
  bool connected() const { return socket_.get() >= 0; }

 private:
  test::owned_socket socket_;
  // Set by the destructor's thread and read by the sending one, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(transcript_and_metrics, a_trickling_http_client_keeps_neither_program_from_ending) {
  const test::loopback_listener fleet_server = test::listen_on_loopback();
  // rtupoll is stopped by SIGINT, rtufleet by its --duration.
  std::vector<watched_program> both = start_both_watched(fleet_server, {"--duration", "3"});
  // The clients live until the test ends, so they are still sending while both programs are being
  // waited for.
  std::vector<std::unique_ptr<trickling_client>> clients;
  for (watched_program& p : both) {
    ASSERT_GT(p.metrics_port, 0) << p.name;
    clients.push_back(std::make_unique<trickling_client>(p.metrics_port));
    EXPECT_TRUE(clients.back()->connected()) << p.name;
  }
  // Gives both servers time to be in the middle of a request when they have to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto stopped = std::chrono::steady_clock::now();
  kill(both[0].program->pid(), SIGINT);
  for (watched_program& p : both) {
    SCOPED_TRACE(p.name);
    const test::program_result end = p.program->finish(10000);
    EXPECT_EQ(end.signal, 0) << "killed after 10 s";
    // Both programs are measured from the same moment, so the second one's time includes the wait
    // for the first. The limit is far below the time the clients' requests would take to send.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(4000));
  }
}

}  // namespace
}  // namespace rtusim
