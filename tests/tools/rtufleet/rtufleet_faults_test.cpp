// rtufleet's faults on purpose, seen by rtupoll's counts and by servers the tests play themselves.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"

namespace rtusim {
namespace {

using clock_type = std::chrono::steady_clock;
using test::bytes;

// Unit 1, function 3, two registers from address 0, then the CRC with its low byte first. The good
// answer has 9 bytes: three of header, four of data and two of CRC.
const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
// The login of device 1 with the code c from RTUFLEET_AUTH. accept_one reads this many bytes from
// any device, which works because the ids in these tests have the same length.
const std::string login_text = "*dev00001#c#parser*";

std::vector<std::string> fleet_command(const std::string& port, std::vector<std::string> args) {
  args.insert(args.begin(), {RTUFLEET_BINARY, "--port", port, "--seed", "1"});
  return args;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The line of text that begins with the start, without its line end.
std::string line_of(const std::string& text, const std::string& start) {
  // The line feed put in front lets the first line match as well. It also makes the index right
  // for text itself: in "a\nfaults: 2" the match in the longer string is at 2, and that is where
  // "faults" begins in text.
  const std::size_t at = ("\n" + text).find("\n" + start);
  if (at == std::string::npos) return "";
  // If the line is the last one and has no line end, find returns npos, the count becomes huge,
  // and substr stops at the end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

// One kind of fault with what both programs must report of it: rtupoll how the polls went,
// rtufleet how often it brought the fault about.
struct fault_case {
  const char* fault;
  // Holds options and their values in turn, since the loop that merges them takes two entries at a
  // time.
  std::vector<std::string> poll_args;   // beyond four polls of one device
  std::vector<std::string> poll_shows;  // parts of rtupoll's summary
  const char* fleet_shows;              // part of rtufleet's faults line
  bool refused_at_login = false;        // rtupoll never gets its device, and is interrupted
};

TEST(rtufleet_faults, each_kind_shows_in_rtupolls_counts) {
  // Most of the counts follow from four polls. With close-after=3 the third request ends the link,
  // leaving two good answers. With merge=1 and two requests in flight the four answers go out in
  // two pairs, so merge counts 2. The delay of 250 ms is past the 150 ms timeout, and the wider
  // interval lets each late answer arrive before the next poll.
  const std::vector<fault_case> cases = {
      {"drop=1", {}, {"good answers: 0", "no answer 4,"}, "drop 4,"},
      {"crc=1", {}, {"good answers: 0", "bad crc 4,"}, "crc 4,"},
      {"unit=1", {}, {"good answers: 0", "wrong unit 4,"}, "unit 4,"},
      {"function=1", {}, {"good answers: 0", "wrong function 4,"}, "function 4,"},
      {"exception=1,exception-code=2", {}, {"good answers: 0", "exception 4,"}, "exception 4,"},
      {"stray=1,stray-bytes=5", {}, {"good answers: 4", "unexpected 4,"}, "stray 4,"},
      {"delay=250ms", {"--interval-ms", "500"}, {"good answers: 0", "late 4,"}, "delay 4,"},
      {"split=1,split-pieces=3,split-gap=5ms", {}, {"good answers: 4", "errors: 0 "}, "split 4,"},
      {"merge=1", {"--in-flight", "2"}, {"good answers: 4", "errors: 0 "}, "merge 2,"},
      {"merge-heartbeat=1", {}, {"good answers: 4", "heartbeats: 4 "}, "merge-heartbeat 4,"},
      {"close-after=3", {}, {"good answers: 2", "closed 1)", "(1 failed,"}, "close 1,"},
      {"reset-after=2", {}, {"good answers: 1", "closed 1)", "(1 failed,"}, "reset 1,"},
      {"half-open=1,half-open-for=1500ms",
       {"--drop-after", "2"},
       {"good answers: 0", "no answer 2,", "dropped for unanswered polls: 1"},
       // Back after 1.5 s, the device reads the second poll that waited, and goes silent again.
       "half-open 2,"},
      {"slow-login=1,slow-login-gap=10ms", {}, {"good answers: 4", "errors: 0 "}, "slow-login 1,"},
      {"wrong-code=1", {}, {"(0 failed, 1 refused at login)"}, "wrong-code 1,", true},
      {"garbled-login=1", {}, {"(0 failed, 1 refused at login)"}, "garbled-login 1)", true},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> poll_args = {"--polls",       "4",  "--devices",    "1",
                                          "--interval-ms", "20", "--timeout-ms", "150",
                                          "--drop-after",  "0",  "--quiet"};
    // A case's option takes the place of the same one here.
    for (std::size_t k = 0; k + 1 < c.poll_args.size(); k += 2) {
      // Replacing the value in place keeps an option from being given twice. For the delay case
      // "--interval-ms" goes from 20 to 500, while an option not in the list, such as
      // "--in-flight", is added at the end.
      const auto same = std::find(poll_args.begin(), poll_args.end(), c.poll_args[k]);
      if (same != poll_args.end()) {
        *(same + 1) = c.poll_args[k + 1];
      } else {
        poll_args.insert(poll_args.end(), {c.poll_args[k], c.poll_args[k + 1]});
      }
    }
    // Both programs get the same code, so a login is refused only in the cases that spoil it.
    test::rtupoll_run server(poll_args, {"RTUPOLL_AUTH=c"});
    ASSERT_NE(server.port, "0");
    // A heartbeat period of 60 s is longer than a run, so the heartbeats rtupoll counts are those
    // the merge-heartbeat fault puts with the answers.
    test::running_program fleet(
        fleet_command(server.port, {"--fault", c.fault, "--no-reconnect", "--heartbeat-s", "60"}),
        {"RTUFLEET_AUTH=c"});
    const test::program_result fleet_result = fleet.finish(20000);
    // The refused device does not come back, so rtupoll would go on waiting for one. The signal
    // makes it end with its summary, and it is sent after the fleet's exit, when the refusal has
    // already happened.
    if (c.refused_at_login) kill(server.program.pid(), SIGINT);
    const test::program_result polled = server.program.finish(20000);
    for (const std::string& part : c.poll_shows) {
      EXPECT_TRUE(contains(polled.out, part)) << part << "\n" << polled.out;
    }
    // Only the line that starts with "faults: " is searched, so the same words elsewhere in the
    // output cannot satisfy the check.
    EXPECT_TRUE(contains(line_of(fleet_result.out, "faults: "), c.fleet_shows))
        << fleet_result.out << fleet_result.err;
  }
}

// The fault lines of a fleet's trace, each device's in its order, the devices one after another.
std::vector<std::string> fault_lines(const std::string& trace) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end = 0; at < trace.size(); at = end + 1) {
    // Without a last line feed find gives npos. The min turns that into the size, so the last line
    // is still taken and the loop ends.
    end = std::min(trace.find('\n', at), trace.size());
    const std::string line = trace.substr(at, end - at);
    if (contains(line, " fault: ")) lines.push_back(line);
  }
  // How the devices' lines interleave depends on timing and differs between runs. Sorting by the
  // first word, the device, removes that, and a stable sort keeps the order within each device,
  // which is what the seed decides.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
  });
  return lines;
}

TEST(rtufleet_faults, one_seed_replays_the_same_faults) {
  // Runs a whole fleet with the seed and returns what should depend on it alone: the sorted fault
  // lines and both programs' totals. The tuple makes two runs comparable with ==.
  const auto run = [](const std::string& seed) {
    test::rtupoll_run server({"--polls", "30", "--devices", "3", "--interval-ms", "5",
                              "--timeout-ms", "500", "--drop-after", "0", "--quiet"});
    test::running_program fleet(
        {RTUFLEET_BINARY, "--port", server.port, "--seed", seed, "--devices", "3", "--trace",
         "--no-reconnect", "--fault", "drop=0.1,crc=0.15,exception=0.1,stray=0.1"},
        {"RTUFLEET_AUTH=c"});
    const test::program_result fleet_result = fleet.finish(30000);
    const test::program_result polled = server.program.finish(30000);
    return std::tuple(fault_lines(fleet_result.out), line_of(fleet_result.out, "faults: "),
                      line_of(polled.out, "errors: "));
  };
  const auto first = run("11");
  const auto& [lines, faults, errors] = first;
  // Three devices with 30 polls each make 90 polls, and the four probabilities add up to 0.45, so
  // some 40 faults can be expected. More than 20 leaves room for chance and still rules out a
  // nearly empty trace.
  EXPECT_GT(lines.size(), 20U);
  // Each fault as rtupoll counts it: a drop as no answer, stray bytes as unexpected.
  const auto count_of = [](const std::string& line, const std::string& kind) {
    // The spaces around the kind make " crc " match in rtufleet's "crc 4" as well as in rtupoll's
    // "bad crc 4". The 2 skips both spaces, and stoi stops at the comma after the number.
    const std::size_t at = line.find(" " + kind + " ");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + kind.size() + 2));
  };
  EXPECT_EQ(count_of(faults, "drop"), count_of(errors, "no answer"));
  EXPECT_EQ(count_of(faults, "crc"), count_of(errors, "crc"));
  EXPECT_EQ(count_of(faults, "exception"), count_of(errors, "exception"));
  EXPECT_EQ(count_of(faults, "stray"), count_of(errors, "unexpected"));
  // A kind missing from a line counts as -1, and two of those would compare equal above. This
  // shows that drops were found and did happen.
  EXPECT_GT(count_of(faults, "drop"), 0);
  EXPECT_EQ(run("11"), first);
  // Another seed must give other faults. Otherwise the equality above would also hold for a fleet
  // that ignores its seed.
  EXPECT_NE(std::get<0>(run("12")), lines);
}

struct raw_device {
  test::owned_socket socket;
  std::string login;
};

// Takes the login off the stream, so that the next bytes a test reads are answers.
raw_device accept_one(const test::loopback_listener& listener) {
  raw_device device{test::accept_within(listener, 10000), ""};
  const bytes login = test::read_exactly(device.socket.get(), login_text.size(), 5000);
  device.login.assign(login.begin(), login.end());
  return device;
}

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

TEST(rtufleet_faults, a_delayed_answer_in_pieces_arrives_on_time_piece_by_piece) {
  const test::loopback_listener listener = test::listen_on_loopback();
  // The nine bytes of the answer split into three pieces of three, due 200, 300 and 400 ms after
  // the request.
  test::running_program fleet(fleet_command(std::to_string(listener.port),
                                            {"--no-reconnect", "--fault",
                                             "delay=200ms,split=1,split-pieces=3,split-gap=100ms"}),
                              {"RTUFLEET_AUTH=c"});
  raw_device device = accept_one(listener);
  ASSERT_EQ(device.login, login_text);
  const int fd = device.socket.get();
  const auto sent = clock_type::now();
  test::write_all(fd, read_two_holding_registers);
  bytes answer;
  double arrived[3] = {};
  // Reads one piece at a time and notes when it was complete, measured from before the request was
  // written.
  for (double& at : arrived) {
    const bytes piece = test::read_exactly(fd, 3, 2000);
    at = ms_since(sent);
    answer.insert(answer.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(answer.size(), 9U);
  EXPECT_EQ(bytes(answer.begin(), answer.begin() + 3), (bytes{0x01, 0x03, 0x04}));
  // Each piece is due a gap after the one before was due, so none comes before its time.
  EXPECT_GE(arrived[0], 195.0);
  // The bounds are the due times less 5 ms of slack. The upper bound below catches a delay that is
  // applied to each piece anew.
  EXPECT_GE(arrived[1], 295.0);
  EXPECT_GE(arrived[2], 395.0);
  EXPECT_LT(arrived[2], 1000.0);
  device.socket.reset();
  const test::program_result result = fleet.finish(10000);
  // One answer, yet two faults: the delay and the split are counted separately.
  EXPECT_TRUE(contains(result.out, "faults: 2 (delay 1, drop 0, crc 0,")) << result.out;
}

TEST(rtufleet_faults, a_fleet_reset_at_its_time_and_every_device_back) {
  constexpr int device_count = 4;
  const test::loopback_listener listener = test::listen_on_loopback(64);
  test::running_program fleet(
      fleet_command(
          std::to_string(listener.port),
          {"--devices", std::to_string(device_count), "--connect-rate", "0", "--reconnect-min-ms",
           "50", "--reconnect-max-ms", "100", "--fault-at", "700ms:reset"}),
      {"RTUFLEET_AUTH=c"});
  // All four have to be logged in before the reset comes 700 ms into the run, so the logins are
  // read first and the sockets kept open.
  std::vector<raw_device> devices;
  for (int k = 0; k < device_count; ++k) devices.push_back(accept_one(listener));
  const auto start = clock_type::now();
  for (raw_device& d : devices) {
    // With a time limit a missing reset shows as another errno and not as a test that hangs.
    test::set_receive_timeout(d.socket.get(), 3000);
    char byte = 0;
    // An orderly close would make recv return 0. A reset makes it return -1 with ECONNRESET.
    EXPECT_EQ(recv(d.socket.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET) << "a reset, not an orderly close";
  }
  EXPECT_LT(ms_since(start), 2000.0);
  std::vector<raw_device> back;
  // The same listener takes the devices again, each after the 50 to 100 ms of its reconnect wait,
  // and each has to send a full login once more.
  for (int k = 0; k < device_count; ++k) back.push_back(accept_one(listener));
  for (const raw_device& d : back) EXPECT_EQ(d.login.size(), login_text.size());
  kill(fleet.pid(), SIGTERM);
  const test::program_result result = fleet.finish(10000);
  // The summary counts the four twice, as resets among the faults and, in the next check, as links
  // that ended because of a fault.
  EXPECT_TRUE(contains(result.out, ", reset 4, half-open 0,")) << result.out;
  EXPECT_TRUE(
      contains(result.out, "send failed 0, fault 4, no data 0, failback 0, handshake failed 0)"))
      << result.out;
}

TEST(rtufleet_faults, a_silent_device_keeps_its_socket_and_answers_what_waited_once_back) {
  const test::loopback_listener listener = test::listen_on_loopback();
  // The device is silent from 0.5 s to 2.5 s after the fleet's start. A heartbeat a second would
  // fall into that time, so the quiet below also shows that heartbeats are held back.
  test::running_program fleet(
      fleet_command(std::to_string(listener.port),
                    {"--no-reconnect", "--heartbeat-s", "1", "--fault-at", "500ms:silent=2s"}),
      {"RTUFLEET_AUTH=c"});
  raw_device device = accept_one(listener);
  const int fd = device.socket.get();
  const auto start = clock_type::now();
  // The request goes out once the device has gone silent, half a second after the fleet began.
  EXPECT_TRUE(test::stays_silent(fd, 1000));
  test::write_all(fd, read_two_holding_registers);
  // This wait ends about 1.9 s after the login, still inside the silence, so an answer sent too
  // early would be seen here.
  EXPECT_TRUE(test::stays_silent(fd, 900)) << "no answer and no heartbeat while silent";
  EXPECT_EQ(test::read_exactly(fd, 9, 3000).size(), 9U) << "the waiting request answered";
  // The two quiet spells of 1000 and 900 ms have to have passed in full before the answer.
  EXPECT_GE(ms_since(start), 1900.0);
  device.socket.reset();
  const test::program_result result = fleet.finish(10000);
  EXPECT_TRUE(contains(result.out, "half-open 1,")) << result.out;
}

TEST(rtufleet_faults, bad_fault_texts_stop_before_anything_connects) {
  const test::loopback_listener listener = test::listen_on_loopback();
  // The whole of stderr is compared, so each message has to name the option and the very part that
  // is wrong. In the second case the first --fault is valid, and only delay=5, which lacks a unit,
  // is reported.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--fault", "drop=2"}, "rtufleet: --fault: drop=2: a probability from 0 to 1\n"},
      {{"--fault", "drop=0.1", "--fault", "delay=5"},
       "rtufleet: --fault: delay=5: a duration with its unit, such as 200ms, 1.5s or 500us, and "
       "after it ~ and the jitter (200ms~50ms)\n"},
      {{"--fault-at", "60s:explode"},
       "rtufleet: --fault-at: no action \"explode\" (close, reset or silent=DURATION)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const test::program_result result = test::run_program(
        fleet_command(std::to_string(listener.port), c.args), 10000, {"RTUFLEET_AUTH=c"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    // The program has ended by now, so a connection it had made would already be in the queue, and
    // no wait is needed.
    EXPECT_LT(test::accept_within(listener, 0).get(), 0) << "nothing connected";
  }
}

}  // namespace
}  // namespace rtusim
