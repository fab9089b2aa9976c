/*
 * Runs the rtupoll program as a child process and checks its output, exit status and JSON files
 * against scripted peers and real rtusim and RTUFLEET_BINARY processes. A typical test starts a
 * server on a port it reads back, connects devices, lets them answer or misbehave, then calls
 * finish and compares the result. Scripted peers hold one end of a loopback socket and know the
 * address that rtupoll prints for them, so their log lines can be matched exactly. Text helpers
 * compare whole lines, and polling helpers wait on conditions with a deadline. Tests that end a
 * run by signal first wait for visible evidence that the state they need has been reached.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// GCC 12 to 14 wrongly warn of an uninitialized std::function inside <regex> when AddressSanitizer
// is on; the warning stays on for this file's own code. Clang knows no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

#include "modbus/crc16.h"
#include "net/tcp_client.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

using namespace std::string_literals;
using test::bytes;
using test::with_crc;
using clock_type = std::chrono::steady_clock;

// A device played by the test: it logs in and then answers as its script says.
struct fake_device {
  // Owns the link: when the struct goes out of scope the socket closes, which rtupoll sees as the
  // device leaving. A test must therefore keep the device alive until the run has finished, unless
  // leaving is what it tests.
  test::owned_socket socket;
  std::string peer;  // how rtupoll names it: the address of the test's end of the link
};

// Connects, works out the name rtupoll will print for this peer, and only then sends the login.
// The login is raw text, so a test can pass a malformed or partial one; well-formed ones read
// *product#code#parser*.
fake_device connect_fake_device(const std::string& port, const std::string& login) {
  fake_device device{
      test::owned_socket(net::tcp_connect("127.0.0.1", std::stoi(port), 5000, -1, -1)), ""};
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The kernel picks the local port during the connect, so it has to be asked for afterwards. A
  // failure is recorded without stopping the test; the device then comes back with an empty peer
  // and no login sent.
  if (getsockname(device.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ADD_FAILURE() << "no local address for the fake device";
    return device;
  }
  // The port comes back in network byte order and has to be converted before it can match the
  // decimal number in rtupoll's log.
  device.peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  // An empty login sends nothing, which leaves a connection that has not yet identified itself.
  if (!login.empty()) test::write_all(device.socket.get(), test::bytes_of(login));
  return device;
}

fake_device connect_fake_device(const test::rtupoll_run& server, const std::string& login) {
  return connect_fake_device(server.port, login);
}

// The command for a real rtusim that connects to the given port. The default code equals the one
// in the scripted logins, and the parser name is fixed, so log lines end in "parser parser".
std::vector<std::string> rtusim_args(const std::string& port, const std::string& product,
                                     const std::string& code = "code") {
  return {RTUSIM_BINARY, "-i", "127.0.0.1", "-p", port, "-d", product, "-a", code, "-n", "parser"};
}

std::vector<std::string> rtusim_args(const test::rtupoll_run& server, const std::string& product,
                                     const std::string& code = "code") {
  return rtusim_args(server.port, product, code);
}

// Unit 1, function 3, start address 0, count 2, then the CRC with its low byte first: eight bytes
// in all. It is what rtupoll asks when a test passes no polling options, so scripts read exactly
// eight bytes and compare.
const bytes default_request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
// Four data bytes carry the registers 0x000A and 0x000B, which the log shows as "10 11". With the
// two CRC bytes the frame is nine bytes long.
const bytes good_answer = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B});

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Checks look at whole lines, so that a line with more or less than expected, or a part that
// another line happens to hold, does not pass.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline drops the newline, and text that ends in one yields no extra empty line, so line
  // counts come out exact. A last line without a newline is still included.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::size_t count_lines(const std::string& text, const std::string& exact) {
  const std::vector<std::string> lines = lines_of(text);
  // std::count returns a signed type; the cast lets callers compare with unsigned literals such as
  // 1U without a sign warning.
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), exact));
}

bool has_line(const std::string& text, const std::string& exact) {
  return count_lines(text, exact) > 0;
}

// The lines that the pattern matches from start to end.
std::size_t count_lines_matching(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  const std::vector<std::string> lines = lines_of(text);
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    // regex_match has to cover the whole line, unlike regex_search, so a pattern needs an explicit
    // .* wherever the rest of the line is free.
    return std::regex_match(line, expression);
  }));
}

// The number the pattern's first group matches in the first line it matches, or -1.
long number_in(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  // The match refers into the line it was made from. The range-for keeps the temporary vector
  // alive for the whole loop, so the group is still valid when stol reads it.
  for (const std::string& line : lines_of(text)) {
    std::smatch match;
    if (std::regex_match(line, match, expression)) return std::stol(match[1]);
  }
  // The figures read this way are counts and cannot be negative, so -1 makes a missing line fail
  // the caller's comparison instead of passing as zero.
  return -1;
}

// True when the lines follow one another, in this order, somewhere in the text.
bool has_lines_in_a_row(const std::string& text, const std::vector<std::string>& exact) {
  const std::vector<std::string> lines = lines_of(text);
  // std::search compares whole lines and needs them adjacent, so an extra line between two
  // expected ones fails the check. That also proves that an optional summary line is absent.
  return std::search(lines.begin(), lines.end(), exact.begin(), exact.end()) != lines.end();
}

// The text as a pattern that matches only itself.
std::string quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character and the backslash before it is
  // literal: "a.b" becomes "a\.b". Peer names hold dots and parentheses, which would otherwise act
  // as pattern syntax.
  return std::regex_replace(text, special, R"(\$&)");
}

// How rtupoll names a real rtusim device, whose port the test does not know.
std::string real_device(const std::string& product) {
  // The result is a pattern, not plain text: it belongs in count_lines_matching and would match
  // nothing in count_lines. Only the product is escaped; the port is left open as a run of digits.
  return quoted(product) + R"( \(127\.0\.0\.1:[0-9]+\))";
}

// The summary's errors line when only the named kind of error happened, count times.
std::string errors_line(const std::string& kind = "", int count = 0) {
  static const char* const kinds[] = {"short answer",   "no answer",      "late",    "wrong unit",
                                      "wrong function", "bad byte count", "bad crc", "exception",
                                      "unexpected",     "closed"};
  std::string line = "errors: " + std::to_string(count) + " (";
  const char* separator = "";
  for (const char* k : kinds) {
    // Compares contents, since kind is a std::string. errors_line("late", 1) gives "errors: 1
    // (short answer 0, no answer 0, late 1, ..." and the empty default matches no kind, giving
    // zeros throughout. The order of the kinds has to equal the order in which rtupoll prints
    // them.
    line += separator + std::string(k) + " " + std::to_string(kind == k ? count : 0);
    separator = ", ";
  }
  return line + ")";
}

const std::string round_trip_pattern =
    R"(round trip: p50 [0-9]+\.[0-9] us, p99 [0-9]+\.[0-9] us, max [0-9]+\.[0-9] us)";

// Waits at most timeout_ms for the check to hold, looking again every few milliseconds; returns
// whether it held.
bool wait_until(const std::function<bool()>& check, int timeout_ms) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The check comes before the deadline test, so it runs at least once even with a timeout of 0,
    // and once more after the last sleep. A condition that became true during that sleep is still
    // seen.
    if (check()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits at most timeout_ms for the program's output to satisfy the check; returns the output.
std::string wait_for(const test::running_program& program,
                     const std::function<bool(const std::string&)>& check, int timeout_ms) {
  // The result of the wait is ignored on purpose: the caller gets the output either way, and its
  // own expectations then fail with that text in the message.
  wait_until([&] { return check(program.output()); }, timeout_ms);
  return program.output();
}

// True when the peer closes the link within timeout_ms, having sent nothing.
bool closed_within(int fd, int timeout_ms) {
  const bytes got = test::read_until_closed(fd, timeout_ms);
  if (!got.empty()) return false;
  char byte = 0;
  // An empty read can mean either closed or timed out. recv tells them apart without blocking: 0
  // is an orderly end of stream, while a link that is still open and silent gives -1.
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Plays a device that answers a fixed number of default requests, with the poll's index passed to
// the callback so that answers can differ.
void answer_each(int device, int polls, const std::function<bytes(int poll)>& answer) {
  for (int poll = 0; poll < polls; ++poll) {
    // Returns quietly on a timeout, a closed link or another request. The fault then shows in what
    // the test checks next, such as rtupoll's counts of requests and good answers.
    if (test::read_exactly(device, 8, 5000) != default_request) return;
    test::write_all(device, answer(poll));
  }
}

// rtupoll in a shell that first lowers the open-file limit, soft and hard, for it alone.
std::vector<std::string> with_open_file_limit(int limit) {
  // These words go in front of rtupoll's own command, so the shell takes the program's path as $0
  // and its options as $@. exec replaces the shell and keeps its process id, so signals sent to
  // that id reach rtupoll and not a waiting shell.
  return {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\""};
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

TEST(rtupoll, polls_many_real_devices_at_once) {
  constexpr int device_count = 100;
  test::rtupoll_run server({"--polls", "3", "--devices", std::to_string(device_count),
                            "--interval-ms", "20", "--function", "1", "--count", "10"});
  // Nothing can connect to port 0, so there is no point in starting devices without a real port.
  // ASSERT leaves the test here rather than letting each device fail in turn.
  ASSERT_NE(server.port, "0");
  std::vector<std::unique_ptr<test::running_program>> devices;
  for (int k = 0; k < device_count; ++k) {
    devices.push_back(
        std::make_unique<test::running_program>(rtusim_args(server, "dev" + std::to_string(k))));
  }
  // rtupoll ends by itself once the 100 devices have had their 3 polls, hence the 300 requests
  // below. The timeout bounds a run that hangs.
  const test::program_result result = server.program.finish(60000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(has_lines_in_a_row(
      result.out, {"summary", "devices: 100 (0 failed, 0 refused at login)",
                   "devices done: 100 of 100", "requests: 300", "good answers: 300", errors_line(),
                   "abandoned: 0", "heartbeats: 0 (0 not shown)"}))
      << result.out;
  EXPECT_EQ(count_lines_matching(result.out, round_trip_pattern), 1U) << result.out;
  EXPECT_TRUE(has_lines_in_a_row(
      result.out, {"connections: 100 (0 turned away at --max-devices, 0 accepts failed)",
                   "dropped for unanswered polls: 0", "log lines dropped: 0"}))
      << result.out;
  // Unit 1, function 1, start 0 and ten coils, as the options above ask. rtusim's own output
  // should hold this request three times, which checks the wire from the device's side as well.
  const std::string coil_request =
      "cmd:" + test::hex(with_crc({0x01, 0x01, 0x00, 0x00, 0x00, 0x0A}));
  for (int k = 0; k < device_count; ++k) {
    const std::string product = "dev" + std::to_string(k);
    SCOPED_TRACE(product);
    const std::string name = real_device(product);
    EXPECT_EQ(count_lines_matching(result.out,
                                   name + ": logged in, product " + product + ", parser parser"),
              1U);
    // Ten coils take two bytes. The first is 00 and gives the eight zeros of the pattern below;
    // the second supplies the last two bits, which may be either value.
    EXPECT_EQ(count_lines_matching(result.out, name + ": 3 polls done"), 1U);
    // Coils come decoded as bits: rtusim's coil bytes are 00 then 1 to 255.
    EXPECT_EQ(count_lines_matching(
                  result.out, name + R"(: coils 0-9:( 0){8}( [01]){2} in [0-9]+\.[0-9]{3} ms)"),
              3U);
    const test::program_result device_result = devices[static_cast<std::size_t>(k)]->finish(10000);
    EXPECT_EQ(device_result.exit_status, 0);
    EXPECT_EQ(count_lines(device_result.out, coil_request), 3U) << device_result.out;
  }
}

// With four loops sharing 200 connections, the counts must still add up to a single summary: 200
// devices at 3 polls each make 600 requests, with none lost or counted twice between threads.
TEST(rtupoll, several_loops_serve_a_fleet_as_one) {
  constexpr int device_count = 200;
  test::rtupoll_run server({"--polls", "3", "--devices", std::to_string(device_count),
                            "--interval-ms", "20", "--threads", "4", "--quiet"});
  ASSERT_NE(server.port, "0");
  test::running_program fleet(
      {RTUFLEET_BINARY, "--port", server.port, "--devices", std::to_string(device_count),
       "--connect-rate", "0", "--no-reconnect"},
      {"RTUFLEET_AUTH=code"});
  const test::program_result result = server.program.finish(60000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(has_lines_in_a_row(
      result.out,
      {"summary", "devices: 200 (0 failed, 0 refused at login)", "devices done: 200 of 200",
       "requests: 600", "good answers: 600", errors_line(), "abandoned: 0"}))
      << result.out;
  // The listening line plus twelve summary lines: the heading, devices, devices done, requests,
  // good answers, errors, abandoned, heartbeats, round trip, connections, dropped for unanswered
  // polls, and log lines dropped. A new summary line changes this number.
  EXPECT_EQ(lines_of(result.out).size(), 13U) << "--quiet: the first line and the summary only";
  EXPECT_EQ(fleet.finish(20000).exit_status, 0);
}

// One row of the table below: the script misbehaves once, and the row names both the log line and
// the summary counter that must result.
struct fault_case {
  const char* name;
  std::function<void(int device)> script;  // runs after the login
  std::string line;                        // what rtupoll reports, after the device's name
  std::string counted;                     // the kind of error the summary counts
  // How often rtupoll polls, passed as --polls. It must equal the number of requests the script
  // reads, since the test also expects exactly this many requests.
  int polls = 1;
};

TEST(rtupoll, reports_every_kind_of_bad_answer_and_goes_on) {
  bytes bad_crc = good_answer;
  // Flipping one bit of the last CRC byte leaves the data intact, so nothing but the checksum can
  // reject the frame: 0xF6 becomes the 0xB6 at the end of the expected line.
  bad_crc.back() ^= 0x40;
  const std::vector<fault_case> cases = {
      {"bad crc", [&](int d) { answer_each(d, 1, [&](int) { return bad_crc; }); },
       "bad crc: 010304000a000b9bb6", "bad crc"},
      {"short frame",
       [](int d) {
         // The five bytes are a correct beginning of a longer frame, so nothing is wrong with them
         // until the 300 ms timeout passes and the rest has not come.
         answer_each(d, 1, [](int) { return bytes(good_answer.begin(), good_answer.begin() + 5); });
       },
       "short answer: 010304000a", "short answer"},
      {"wrong unit",
       [](int d) {
         answer_each(d, 1, [](int) { return with_crc({0x07, 0x03, 0x04, 0, 1, 0, 2}); });
       },
       "wrong unit: 070304000100024c32", "wrong unit"},
      {"exception",
       [](int d) { answer_each(d, 1, [](int) {
                     // An exception reply repeats the function with its top bit set, 0x03 | 0x80 =
                     // 0x83, followed by the exception code 2. It is a well-formed frame, yet it
                     // counts as an error and not as a good answer.
                     return with_crc({0x01, 0x83, 0x02});
                   }); },
       "exception: 018302c0f1", "exception"},
      {"never answers", [](int d) { EXPECT_EQ(test::read_exactly(d, 8, 5000), default_request); },
       "no answer", "no answer"},
      {"bytes that answer nothing",
       [](int d) {
         answer_each(d, 2, [](int poll) {
           bytes answer = good_answer;
           // The first poll's answer is complete and good, with two stray bytes behind it. The
           // second poll is answered cleanly, which shows that the stray bytes do not spoil the
           // next answer.
           if (poll == 0) answer.insert(answer.end(), {0xDE, 0xAD});
           return answer;
         });
       },
       "unexpected: dead", "unexpected", 2},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::rtupoll_run server({"--polls", std::to_string(c.polls), "--devices", "1", "--timeout-ms",
                              "300", "--interval-ms", "100"});
    // Declared in the loop body so that the link stays open until finish returns. Closing it when
    // the script ends would turn the case that never answers into a device that left.
    fake_device device = connect_fake_device(server, "*fake#code#parser*");
    c.script(device.socket.get());
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 1);
    const std::string name = "fake (" + device.peer + ")";
    EXPECT_TRUE(has_line(result.out, name + ": logged in, product fake, parser parser"))
        << result.out;
    EXPECT_EQ(count_lines(result.out, name + ": " + c.line), 1U) << result.out;
    // A failed poll still counts as done: the device completes its polls and is not itself failed,
    // though the run exits with 1 because an error was counted.
    EXPECT_TRUE(has_line(result.out, name + ": " + std::to_string(c.polls) + " polls done"))
        << result.out;
    EXPECT_TRUE(has_lines_in_a_row(
        result.out, {"summary", "devices: 1 (0 failed, 0 refused at login)", "devices done: 1 of 1",
                     "requests: " + std::to_string(c.polls)}))
        << result.out;
    EXPECT_TRUE(has_line(result.out, errors_line(c.counted, 1))) << result.out;
  }
}

// The times leave a gap to aim at: the poll expires at 200 ms, the answer comes after 500 ms, and
// the next request is due at about 1000 ms. The late answer is therefore past its timeout, yet no
// other request is outstanding that it could be taken for.
TEST(rtupoll, an_answer_after_the_timeout_counts_late_not_good) {
  test::rtupoll_run server(
      {"--polls", "2", "--devices", "1", "--timeout-ms", "200", "--interval-ms", "1000"});
  fake_device device = connect_fake_device(server, "*slow#code#parser*");
  const int fd = device.socket.get();
  ASSERT_EQ(test::read_exactly(fd, 8, 5000), default_request);
  // The answer comes 500 ms after the request, with nothing more asked meanwhile.
  EXPECT_TRUE(test::stays_silent(fd, 500));
  test::write_all(fd, good_answer);
  // The second poll is answered in time, so one run shows both outcomes: two requests, one late,
  // one good.
  answer_each(fd, 1, [](int) { return good_answer; });
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 1) << result.out;
  const std::string name = quoted("slow (" + device.peer + ")");
  EXPECT_EQ(count_lines_matching(
                result.out,
                name + R"(: late: holding registers 0-1: 10 11 in [5-9][0-9]{2}\.[0-9]{3} ms)"),
            1U)
      << result.out;
  EXPECT_EQ(count_lines_matching(result.out, name + ": unexpected: .*"), 0U) << result.out;
  EXPECT_TRUE(
      has_lines_in_a_row(result.out, {"requests: 2", "good answers: 1", errors_line("late", 1)}))
      << result.out;
}

TEST(rtupoll, heartbeats_between_answers_are_shown_about_once_a_second) {
  // An interval of 0 puts both heartbeats well within one second, so the first is shown and the
  // second is held back.
  test::rtupoll_run server({"--polls", "2", "--devices", "1", "--interval-ms", "0"});
  fake_device device = connect_fake_device(server, "*fake#code#parser*");
  answer_each(device.socket.get(), 2, [](int) {
    // The heartbeat and the answer go out in one write, so rtupoll has to split them within a
    // single stretch of input.
    bytes answer = test::bytes_of("*##*");
    answer.insert(answer.end(), good_answer.begin(), good_answer.end());
    return answer;
  });
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  const std::string name = "fake (" + device.peer + ")";
  EXPECT_TRUE(has_line(result.out, name + ": logged in, product fake, parser parser"))
      << result.out;
  // The six lines are the login, one heartbeat, two answers, the note on the heartbeat not shown,
  // and the end of the polls. A second heartbeat line would make it seven.
  EXPECT_EQ(count_lines_matching(result.out, quoted(name) + ": .*"), 6U) << result.out;
  EXPECT_EQ(count_lines(result.out, name + ": heartbeat"), 1U) << result.out;
  EXPECT_EQ(count_lines(result.out, name + ": 1 heartbeat not shown"), 1U) << result.out;
  EXPECT_EQ(count_lines_matching(result.out, quoted(name) + R"(: holding registers 0-1: 10 11 in )"
                                                            R"([0-9]+\.[0-9]{3} ms)"),
            2U)
      << result.out;
  EXPECT_TRUE(has_lines_in_a_row(result.out, {"good answers: 2", errors_line(), "abandoned: 0",
                                              "heartbeats: 2 (1 not shown)"}))
      << result.out;
}

TEST(rtupoll, a_heartbeat_flood_neither_floods_the_log_nor_starves_the_others) {
  constexpr int heartbeats = 1000000;
  constexpr int polls = 20;
  // Taken before the server starts, so the measured time covers the whole run and the limit of
  // about one heartbeat line a second cannot come out too tight.
  const auto start = clock_type::now();
  test::rtupoll_run server({"--polls", std::to_string(polls), "--devices", "2", "--interval-ms",
                            "20", "--timeout-ms", "5000"});
  ASSERT_NE(server.port, "0");
  fake_device flooder = connect_fake_device(server, "*flood#code#parser*");
  // Four million bytes do not fit in the socket buffers, so the write blocks until rtupoll reads.
  // A thread of its own lets the honest device start and be served meanwhile.
  std::thread flood([fd = flooder.socket.get()] {
    try {
      test::write_all(fd, [] {
        bytes all;
        for (int k = 0; k < heartbeats; ++k) all.insert(all.end(), {'*', '#', '#', '*'});
        return all;
      }());
      answer_each(fd, polls, [](int) { return good_answer; });
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  test::running_program honest(rtusim_args(server, "honest"));
  const test::program_result result = server.program.finish(60000);
  // The thread uses flooder's descriptor, so it is joined while flooder still lives. Up to this
  // point the test uses no ASSERT, whose early return would destroy a thread that is still
  // joinable.
  flood.join();
  const double seconds = seconds_since(start);
  EXPECT_EQ(result.exit_status, 0) << result.out.substr(0, 4000);
  EXPECT_EQ(count_lines_matching(result.out, real_device("honest") + R"(: holding registers .*)"),
            static_cast<std::size_t>(polls));
  const std::string name = quoted("flood (" + flooder.peer + ")");
  const std::size_t shown =
      count_lines_matching(result.out, name + R"(: heartbeat( \([0-9]+ not shown\))?)");
  EXPECT_GE(shown, 1U);
  EXPECT_LE(static_cast<double>(shown), seconds + 2) << "about one a second";
  const long not_shown = number_in(result.out, R"(heartbeats: 1000000 \(([0-9]+) not shown\))");
  // No heartbeat may go missing: each is either shown or counted as not shown, and the two add up
  // to the million that were sent.
  EXPECT_EQ(not_shown + static_cast<long>(shown), heartbeats) << result.out.substr(0, 4000);
  EXPECT_LT(result.out.size(), 100000U) << "the log stays small";
  EXPECT_EQ(honest.finish(10000).exit_status, 0);
}

struct login_fault {
  const char* name;
  std::string login;
  std::string line;  // what rtupoll reports, after the peer's address
};

TEST(rtupoll, refuses_bad_logins_and_serves_the_next_device) {
  test::temporary_file code_file;
  // The newline at the end is not part of the code: the good device logs in with "right-code"
  // alone and must be accepted.
  code_file.write("right-code\n");
  // The 12 bytes of the first line include the newline. The second login has 2001 bytes and no
  // closing star, so it passes 1024 without ever being complete. The third stops in the middle of
  // the code and is ended by the 200 ms login timeout.
  const std::vector<login_fault> cases = {
      {"malformed", "hello there\n", "refused: malformed login (12 bytes)"},
      {"oversize", "*" + std::string(2000, 'x'), "refused: login longer than 1024 bytes"},
      {"never complete", "*dev#co", "refused: no login within 200 ms"},
      {"wrong code", "*dev#guess#parser*", "refused: wrong authentication code"},
  };
  for (const login_fault& c : cases) {
    SCOPED_TRACE(c.name);
    test::rtupoll_run server({"--polls", "1", "--devices", "1", "--auth-file", code_file.path,
                              "--login-timeout-ms", "200"});
    fake_device refused = connect_fake_device(server, c.login);
    // Waiting for the close puts the refusal before the good device's arrival, and the empty read
    // shows that no request was sent to the refused peer.
    EXPECT_TRUE(test::read_until_closed(refused.socket.get(), 5000).empty())
        << "closed, never polled";
    test::running_program rtusim(rtusim_args(server, "good", "right-code"));
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(count_lines(result.out, refused.peer + ": " + c.line), 1U) << result.out;
    EXPECT_EQ(count_lines_matching(
                  result.out, real_device("good") + ": logged in, product good, parser parser"),
              1U)
        << result.out;
    // The refused peer takes no place among the --devices 1, so the run goes on until the good
    // device is done, and it still exits with 0.
    EXPECT_TRUE(has_line(result.out, "devices: 1 (0 failed, 1 refused at login)")) << result.out;
    EXPECT_FALSE(contains(result.out, "right-code")) << "the code is never printed";
    EXPECT_FALSE(contains(result.out, "guess"));
    EXPECT_EQ(rtusim.finish(10000).exit_status, 0);
  }
}

struct code_way {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::string warning;  // on standard error
};

TEST(rtupoll, takes_the_code_three_ways_and_shows_it_in_none) {
  const std::string code = "s3cret-code";
  test::temporary_file code_file;
  // A file with a Windows line ending must give the same code; a carriage return left in it would
  // make the good login below fail.
  code_file.write(code + "\r\n");
  const std::vector<code_way> ways = {
      {"--auth",
       {"--auth", code},
       {},
       "rtupoll: warning: a code given with --auth can be read by other users through ps; prefer "
       "--auth-file or RTUPOLL_AUTH\n"},
      {"--auth=",
       {"--auth=" + code},
       {},
       "rtupoll: warning: a code given with --auth can be read by other users through ps; prefer "
       "--auth-file or RTUPOLL_AUTH\n"},
      {"--auth-file", {"--auth-file", code_file.path}, {}, ""},
      {"RTUPOLL_AUTH", {}, {"RTUPOLL_AUTH=" + code}, ""},
  };
  for (const code_way& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<std::string> args = {"--polls", "1", "--devices", "1"};
    args.insert(args.end(), way.args.begin(), way.args.end());
    // The command line is read after the server has reported its port, when options have been
    // parsed. By then the code must be gone from what ps shows, while the other arguments remain
    // readable.
    test::rtupoll_run server(args, way.environment);
    ASSERT_NE(server.port, "0");
    const std::string command = test::command_line_of(server.program.pid());
    EXPECT_FALSE(contains(command, code)) << command;
    EXPECT_TRUE(contains(command, "--polls 1 --devices 1")) << command;
    // The guess is a proper prefix of the real code, so a comparison that stopped at the shorter
    // length would let it in.
    fake_device guess = connect_fake_device(server, "*dev#s3cret#parser*");
    EXPECT_TRUE(closed_within(guess.socket.get(), 5000));
    test::running_program rtusim(rtusim_args(server, "good", code));
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_TRUE(has_line(result.out, guess.peer + ": refused: wrong authentication code"));
    EXPECT_TRUE(has_line(result.out, "devices: 1 (0 failed, 1 refused at login)")) << result.out;
    EXPECT_FALSE(contains(result.out, code));
    // Compared as a whole, so the empty warning of the file and environment rows demands that
    // standard error stays silent.
    EXPECT_EQ(result.err, way.warning);
    EXPECT_EQ(rtusim.finish(10000).exit_status, 0);
  }
  const test::program_result help = test::run_program({RTUPOLL_BINARY, "--help"}, 10000);
  EXPECT_TRUE(contains(help.out, "other users can read it through ps")) << help.out;
  EXPECT_TRUE(contains(help.out, "RTUPOLL_AUTH")) << help.out;
}

TEST(rtupoll, device_leaving_early_fails_the_run) {
  test::rtupoll_run server({"--polls", "3", "--devices", "1", "--interval-ms", "0"});
  fake_device device = connect_fake_device(server, "*early#code#parser*");
  answer_each(device.socket.get(), 1, [](int) { return good_answer; });
  // The device leaves after it has read the second request. Closing right after the first answer
  // could come before rtupoll asked again, and then the counts below would depend on timing.
  ASSERT_EQ(test::read_exactly(device.socket.get(), 8, 5000), default_request);
  device.socket.reset();
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 1);
  const std::string name = "early (" + device.peer + ")";
  EXPECT_TRUE(has_line(result.out, name + ": logged in, product early, parser parser"))
      << result.out;
  EXPECT_EQ(count_lines(result.out, name + ": left"), 1U) << result.out;
  // The second request was outstanding when the device left.
  EXPECT_TRUE(has_lines_in_a_row(
      result.out, {"summary", "devices: 1 (1 failed, 0 refused at login)", "devices done: 0 of 1",
                   "requests: 2", "good answers: 1", errors_line("closed", 1), "abandoned: 0"}))
      << result.out;
}

TEST(rtupoll, interrupt_stops_cleanly_with_the_summary) {
  test::rtupoll_run server({"--interval-ms", "50"});
  test::running_program rtusim(rtusim_args(server, "dev1"));
  // Without --polls the run has no end of its own. Waiting for one decoded answer ensures that a
  // device has been polled well before the signal; a run that polled nothing does not exit with 0.
  EXPECT_FALSE(server.program.wait_for_output("holding registers 0-1:", 10000).empty());
  kill(server.program.pid(), SIGINT);
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(
      has_lines_in_a_row(result.out, {"summary", "devices: 1 (0 failed, 0 refused at login)"}))
      << result.out;
  EXPECT_TRUE(has_lines_in_a_row(result.out, {errors_line(), "abandoned: 0"})) << result.out;
  EXPECT_EQ(rtusim.finish(10000).exit_status, 0);
}

// The poll's timeout of 60 s is longer than the 10 s given to finish, so the run cannot end in
// time by waiting for the answer. Only the second signal can end it.
TEST(rtupoll, a_second_interrupt_ends_at_once_and_counts_what_was_outstanding) {
  test::rtupoll_run server({"--timeout-ms", "60000"});
  fake_device device = connect_fake_device(server, "*mute#code#parser*");
  ASSERT_EQ(test::read_exactly(device.socket.get(), 8, 5000), default_request);
  kill(server.program.pid(), SIGINT);
  // Stopping, rtupoll closes its listener first; the second signal comes once it has.
  EXPECT_TRUE(wait_until(
      [&] {
        const platform::socket_handle probe =
            net::tcp_connect("127.0.0.1", std::stoi(server.port), 1000, -1, -1);
        if (probe == platform::no_socket) return true;
        // A probe that still got through is closed at once when this owner goes out of scope, and
        // the wait goes on.
        test::owned_socket closing(probe);
        return false;
      },
      10000));
  kill(server.program.pid(), SIGINT);
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 1) << result.out;
  // The poll cut off is neither good nor an error; it is counted as abandoned, and that alone
  // makes the exit status 1.
  EXPECT_TRUE(has_lines_in_a_row(result.out,
                                 {"requests: 1", "good answers: 0", errors_line(), "abandoned: 1"}))
      << result.out;
}

struct ending_case {
  const char* name;
  std::vector<std::string> args;
  // Plays the peers and returns once rtupoll has dealt with them, because the signal follows
  // immediately.
  std::function<void(const test::rtupoll_run&)> peers;
  std::string line;  // a summary line that tells why
};

TEST(rtupoll, exits_zero_only_when_devices_were_polled_and_all_was_good) {
  test::temporary_file code_file;
  code_file.write("right\n");
  const std::vector<ending_case> cases = {
      {"nothing connected", {}, [](const test::rtupoll_run&) {}, "requests: 0"},
      {"the only device was refused",
       {"--auth-file", code_file.path},
       [](const test::rtupoll_run& server) {
         fake_device refused = connect_fake_device(server, "*dev#wrong#parser*");
         // Waiting for the close ensures that the refusal has happened before SIGINT is sent.
         EXPECT_TRUE(closed_within(refused.socket.get(), 5000));
       },
       "devices: 0 (0 failed, 1 refused at login)"},
      {"one of three devices came",
       {"--polls", "1", "--devices", "3"},
       [](const test::rtupoll_run& server) {
         test::running_program device(rtusim_args(server, "dev1"));
         EXPECT_FALSE(server.program.wait_for_output("1 polls done", 10000).empty());
         EXPECT_EQ(device.finish(10000).exit_status, 0);
       },
       "devices done: 1 of 3"},
  };
  // Each case ends with 1 although no poll went wrong: nothing was polled in the first two, and
  // too few devices came in the third.
  for (const ending_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::rtupoll_run server(c.args);
    ASSERT_NE(server.port, "0");
    c.peers(server);
    kill(server.program.pid(), SIGINT);
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 1) << result.out;
    EXPECT_TRUE(has_line(result.out, c.line)) << result.out;
  }
}

TEST(rtupoll, with_polls_and_no_device_count_it_serves_devices_that_come_later) {
  test::rtupoll_run server({"--polls", "1", "--interval-ms", "0"});
  ASSERT_NE(server.port, "0");
  // The first device finishes completely before the second starts, so the server has no device
  // left in between and has to keep listening.
  test::running_program first(rtusim_args(server, "first"));
  EXPECT_FALSE(server.program.wait_for_output("1 polls done", 10000).empty());
  EXPECT_EQ(first.finish(10000).exit_status, 0);
  test::running_program later(rtusim_args(server, "later"));
  // wait_for_output with "1 polls done" would be satisfied by the first device's line already in
  // the output, so the check names the later device.
  const std::string out = wait_for(
      server.program,
      [](const std::string& o) {
        return count_lines_matching(o, real_device("later") + ": 1 polls done") == 1;
      },
      10000);
  EXPECT_EQ(count_lines_matching(out, real_device("later") + ": 1 polls done"), 1U) << out;
  kill(server.program.pid(), SIGINT);
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(has_lines_in_a_row(
      result.out,
      {"summary", "devices: 2 (0 failed, 0 refused at login)", "requests: 2", "good answers: 2"}))
      << result.out;
  EXPECT_EQ(later.finish(10000).exit_status, 0);
}

TEST(rtupoll, out_of_descriptors_it_rests_and_silent_devices_make_room) {
#ifdef RTUSIM_SANITIZED
  // The sanitizer build also checks virtual calls (UndefinedBehaviorSanitizer's vptr check). When
  // its cache misses, it probes the object's memory by writing it to a pipe; with no descriptor
  // left the pipe cannot be made, and it reports a valid error category as "invalid vptr" and
  // ends rtupoll. That is the sanitizer's limit, not rtupoll's: the normal build runs this test.
  GTEST_SKIP() << "runs in the normal build";
#endif
  // 64 descriptors leave room for about 50 devices; 80 that log in and never answer come first,
  // then a good one. The silent ones are dropped after two unanswered polls, which frees
  // descriptors for those still waiting, and the good one is served in the end.
  constexpr int silent_count = 80;
  const auto start = clock_type::now();
  test::rtupoll_run server({"--interval-ms", "50", "--timeout-ms", "100", "--drop-after", "2"}, {},
                           with_open_file_limit(64));
  ASSERT_NE(server.port, "0");
  std::vector<fake_device> silent;
  for (int k = 0; k < silent_count; ++k) {
    // The connect succeeds although rtupoll has no descriptor left to accept with: the kernel
    // completes the handshake and keeps the connection, login included, in the listen queue.
    silent.push_back(connect_fake_device(server, "*silent" + std::to_string(k) + "#code#parser*"));
  }
  test::running_program good(rtusim_args(server, "good"));
  const std::string out = wait_for(
      server.program,
      [](const std::string& o) {
        return count_lines_matching(o, R"(silent[0-9]+ .*: dropped after 2 unanswered polls)") ==
                   silent_count &&
               count_lines_matching(o, real_device("good") + ": holding registers .*") > 0;
      },
      30000);
  // Sent once the 80 drops and the good device's first answer are visible, or after 30 s without
  // them; in that case the expectations below report what is missing.
  kill(server.program.pid(), SIGINT);
  const test::program_result result = server.program.finish(10000);
  const double seconds = seconds_since(start);
  EXPECT_EQ(result.exit_status, 1) << "the silent devices failed";
  EXPECT_EQ(
      count_lines_matching(result.out, R"(silent[0-9]+ .*: dropped after 2 unanswered polls)"),
      static_cast<std::size_t>(silent_count))
      << result.out << "\nstandard error:\n"
      << result.err;
  EXPECT_GT(count_lines_matching(result.out, real_device("good") + ": holding registers .*"), 0U)
      << result.out;
  // 80 silent devices and the good one make 81: those that waited in the queue were accepted later
  // and not lost.
  EXPECT_TRUE(has_line(result.out, "devices: 81 (80 failed, 0 refused at login)")) << result.out;
  EXPECT_TRUE(has_line(result.out, "dropped for unanswered polls: 80")) << result.out;
  const long failures = number_in(
      result.out, R"(connections: 81 \(0 turned away at --max-devices, ([0-9]+) accepts failed\))");
  EXPECT_GE(failures, 1) << "the descriptors did run out\n" << result.out;
  // One failed accept per rest of 100 ms at most, where a loop that watched the listener on
  // would fail thousands of times a second.
  EXPECT_LE(static_cast<double>(failures), 10 * seconds + 10) << result.out;
  const std::size_t failure_lines = count_lines_matching(
      result.out,
      R"(accept failed: Too many open files \([0-9]+ so far\); trying again in 100 ms)");
  EXPECT_GE(failure_lines, 1U) << result.out;
  // The failures themselves may come ten times a second, but their log line is held to about one a
  // second and carries the count so far.
  EXPECT_LE(static_cast<double>(failure_lines), seconds + 2) << "shown about once a second";
  EXPECT_EQ(good.finish(10000).exit_status, 0);
}

// No device is needed, as the warning comes from comparing the limit with --max-devices at the
// start. The exit status is left unchecked: a run without devices does not end with 0.
TEST(rtupoll, warns_when_the_open_file_limit_is_below_what_is_asked) {
  test::rtupoll_run server({"--max-devices", "100"}, {}, with_open_file_limit(64));
  ASSERT_NE(server.port, "0");
  kill(server.program.pid(), SIGINT);
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.err,
            "rtupoll: warning: this process may open 64 files (its hard limit), room for about 45 "
            "devices, fewer than the 100 asked for; raise the hard limit (ulimit -Hn, "
            "LimitNOFILE= or /etc/security/limits.conf), or share the port among several rtupolls "
            "with --reuse-port\n");
}

TEST(rtupoll, turns_away_connections_beyond_max_devices_at_once) {
  // The timeouts of 60 s keep the first two devices in their places while they hold back their
  // answers, so the limit is certainly reached when the third connects.
  test::rtupoll_run server({"--max-devices", "2", "--polls", "1", "--devices", "2",
                            "--login-timeout-ms", "60000", "--timeout-ms", "60000"});
  ASSERT_NE(server.port, "0");
  fake_device first = connect_fake_device(server, "*first#code#parser*");
  fake_device second = connect_fake_device(server, "*second#code#parser*");
  // A request received proves that the device was accepted and logged in. Without both reads the
  // third might be accepted before one of the others.
  ASSERT_EQ(test::read_exactly(first.socket.get(), 8, 5000), default_request);
  ASSERT_EQ(test::read_exactly(second.socket.get(), 8, 5000), default_request);
  fake_device third = connect_fake_device(server, "*third#code#parser*");
  EXPECT_TRUE(closed_within(third.socket.get(), 5000)) << "closed at once, never polled";
  test::write_all(first.socket.get(), good_answer);
  test::write_all(second.socket.get(), good_answer);
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  // Known by its address alone, since the product name is in the login that rtupoll did not read.
  // Being turned away does not fail the run, which still exits with 0.
  EXPECT_TRUE(has_line(result.out, third.peer + ": turned away: 2 connections held, as many as "
                                                "--max-devices allows (1 turned away so far)"))
      << result.out;
  EXPECT_FALSE(contains(result.out, "third")) << "its login was never read";
  EXPECT_TRUE(
      has_line(result.out, "connections: 3 (1 turned away at --max-devices, 0 accepts failed)"))
      << result.out;
}

TEST(rtupoll, a_device_that_sends_more_than_an_answer_is_closed) {
  constexpr int device_count = 50;
  // Two polls are asked and one is answered, so each device is still held when its burst arrives;
  // with a single poll it would already be done.
  test::rtupoll_run server({"--polls", "2", "--devices", std::to_string(device_count)});
  ASSERT_NE(server.port, "0");
  std::vector<fake_device> devices;
  for (int k = 0; k < device_count; ++k) {
    devices.push_back(connect_fake_device(server, "*burst" + std::to_string(k) + "#code#parser*"));
  }
  // 64 KiB is far more than one answer can take. The byte count in the log is left open in the
  // pattern, because it depends on how much had been read when the limit was noticed.
  const bytes burst(65536, 0x55);
  for (fake_device& d : devices) {
    answer_each(d.socket.get(), 1, [](int) { return good_answer; });
    test::write_all(d.socket.get(), burst);
  }
  for (fake_device& d : devices) {
    SCOPED_TRACE(d.peer);
    EXPECT_TRUE(closed_within(d.socket.get(), 5000));
  }
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(count_lines_matching(result.out, R"(burst[0-9]+ .*: closed: more input than an answer )"
                                             R"(can be \([0-9]+ bytes since the last answer\))"),
            static_cast<std::size_t>(device_count))
      << result.out.substr(0, 4000);
  EXPECT_TRUE(has_lines_in_a_row(
      result.out,
      {"summary", "devices: 50 (50 failed, 0 refused at login)", "devices done: 0 of 50",
       "requests: 50", "good answers: 50", errors_line("unexpected", 50)}))
      << result.out.substr(result.out.find("summary"));
}

// The name holds terminal control sequences and a line "summary" of its own. Printed raw, it could
// clear the reader's screen or pass for rtupoll's summary.
TEST(rtupoll, prints_what_a_device_sent_escaped) {
  test::rtupoll_run server({"--polls", "1", "--devices", "1"});
  fake_device device =
      connect_fake_device(server, "*ev\x1b[2J\x1b]0;x\x07il\nsummary\n#code#p\0ar\r\x9b*"s);
  answer_each(device.socket.get(), 1, [](int) { return good_answer; });
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  const std::string name = "ev\\x1b[2J\\x1b]0;x\\x07il\\nsummary\\n (" + device.peer + ")";
  EXPECT_TRUE(
      has_line(result.out, name + ": logged in, product ev\\x1b[2J\\x1b]0;x\\x07il\\nsummary\\n, "
                                  "parser p\\x00ar\\r\\x9b"))
      << result.out;
  EXPECT_TRUE(has_line(result.out, name + ": 1 polls done")) << result.out;
  EXPECT_EQ(count_lines(result.out, "summary"), 1U) << "no line the device forged";
  for (const char c : result.out) {
    // Converted to unsigned first, since 0x9b is negative where char is signed and would then
    // compare wrongly with the range. Allowed are the newline and 0x20 to 0x7E.
    const auto byte = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << static_cast<int>(byte);
  }
}

// At namespace scope it can be used inside the thread's lambda without a capture, even where
// EXPECT_GT binds it by reference.
constexpr int answers_before_the_signal = 3000;

// An answer's log line is over 40 characters, so 3000 answers make more than 120,000 bytes against
// the 20 KiB that pipe and log can hold. Lines must therefore be dropped, and the polls must go on
// regardless.
TEST(rtupoll, a_reader_that_falls_behind_never_holds_up_the_polls) {
  // The pipe holds 4 KiB and the log 16 KiB, and nobody reads either while a device is polled as
  // fast as it answers, then stopped by a signal while the log's writer is stuck in a write.
  test::piped_program server({RTUPOLL_BINARY, "--port", "0", "--interval-ms", "0", "--timeout-ms",
                              "1000", "--log-buffer-kb", "16"},
                             4096);
  const std::string first = server.read_line(10000);
  const std::string port = test::port_in_listening_line(first);
  ASSERT_NE(port, "0") << first;
  fake_device device = connect_fake_device(port, "*fast#code#parser*");
  // Answers without a fixed end: at 3000 answers it sends SIGINT itself, then keeps answering
  // until no further request comes. The count must pass 3000, as the request outstanding at the
  // signal is still to be answered.
  std::thread answering([fd = device.socket.get(), pid = server.pid()] {
    for (int answered = 0;; ++answered) {
      if (answered == answers_before_the_signal) kill(pid, SIGINT);
      if (test::read_exactly(fd, 8, 5000) != default_request) {
        EXPECT_GT(answered, answers_before_the_signal) << "a poll was held up";
        return;
      }
      test::write_all(fd, good_answer);
    }
  });
  // Joined before finish, which collects the output: reading any earlier would empty the pipe and
  // remove the very stall this test needs.
  answering.join();
  const test::program_result result = server.finish(30000);
  EXPECT_EQ(result.exit_status, 0) << result.out.substr(0, 2000);
  const long good = number_in(result.out, R"(good answers: ([0-9]+))");
  const long dropped = number_in(result.out, R"(log lines dropped: ([0-9]+))");
  EXPECT_GT(good, answers_before_the_signal);
  EXPECT_GT(dropped, 0);
  EXPECT_TRUE(has_line(result.out, errors_line())) << "no poll went unanswered in time";
  // Every line is written or counted: the listening line, the login, one per answer.
  const std::string log = first + result.out.substr(0, result.out.find("summary\n"));
  // The 2 stands for the listening line and the login. The listening line was already taken off
  // the pipe by read_line, so it is put back in front before the lines are counted.
  EXPECT_EQ(static_cast<long>(lines_of(log).size()) + dropped, 2 + good);
}

// The run of rtupoll, its standard output redirected by a shell, polling one rtusim device once.
test::program_result run_with_standard_output(const std::string& redirection) {
  // The redirection is spliced into the shell's text, since it has to be parsed as syntax; as an
  // argument it would reach rtupoll as a plain word. exec keeps the process id that the next lines
  // rely on.
  test::running_program server({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection,
                                RTUPOLL_BINARY, "--port", "0", "--polls", "1", "--devices", "1"});
  // The port cannot be read from the listening line, because standard output goes elsewhere or is
  // closed, so it is looked up from the process.
  const int port = test::listening_port_of(server.pid(), 10000);
  EXPECT_GT(port, 0);
  test::running_program device(rtusim_args(std::to_string(port), "dev1"));
  const test::program_result result = server.finish(10000);
  EXPECT_EQ(device.finish(10000).exit_status, 0);
  return result;
}

TEST(rtupoll, a_failed_write_of_the_output_fails_the_run) {
  {
    SCOPED_TRACE("standard output on /dev/full");
    // /dev/full accepts being opened and fails each write with ENOSPC. The device is still polled
    // normally, so the exit status of 1 comes from the lost output alone.
    const test::program_result result = run_with_standard_output(">/dev/full");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "rtupoll: cannot write standard output: No space left on device\n");
  }
  {
    SCOPED_TRACE("the JSON summary on /dev/full");
    test::rtupoll_run server({"--polls", "1", "--devices", "1", "--summary-json", "/dev/full"});
    test::running_program device(rtusim_args(server, "dev1"));
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 1);
    // The polling went well and was reported on standard output; the JSON file that could not be
    // written is enough to fail the run.
    EXPECT_TRUE(has_line(result.out, "good answers: 1")) << result.out;
    EXPECT_EQ(result.err, "rtupoll: cannot write /dev/full\n");
    EXPECT_EQ(device.finish(10000).exit_status, 0);
  }
}

// With descriptor 1 closed, the next file or socket opened would get that number, as the lowest
// free one, and log lines would be written into a device's link. Polling one device to a good end
// shows that this does not happen.
TEST(rtupoll, a_closed_standard_output_is_never_taken_by_a_socket) {
  const test::program_result result = run_with_standard_output(">&-");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(rtupoll, summaries_of_several_runs_merge_into_one) {
  test::temporary_file first_json;
  test::temporary_file second_json;
  for (const test::temporary_file* json : {&first_json, &second_json}) {
    test::rtupoll_run server(
        {"--polls", "2", "--devices", "1", "--interval-ms", "0", "--summary-json", json->path});
    test::running_program device(rtusim_args(server, "dev"));
    EXPECT_EQ(server.program.finish(10000).exit_status, 0);
    EXPECT_EQ(device.finish(10000).exit_status, 0);
    // Parsed in the mode that throws, so an empty or incomplete file fails the test here.
    const nlohmann::json summary = nlohmann::json::parse(json->text());
    EXPECT_EQ(summary["requests"], 2);
    EXPECT_EQ(summary["good"], 2);
    EXPECT_EQ(summary["round_trip_ns"]["count"], 2);
  }
  test::temporary_file merged_json;
  const test::program_result merged =
      test::run_program({RTUPOLL_BINARY, "merge", first_json.path, second_json.path,
                         "--summary-json", merged_json.path},
                        10000);
  EXPECT_EQ(merged.exit_status, 0) << merged.err;
  EXPECT_TRUE(merged.out.starts_with("summary\n")) << merged.out;
  EXPECT_TRUE(has_lines_in_a_row(
      merged.out, {"summary", "devices: 2 (0 failed, 0 refused at login)", "devices done: 2 of 2",
                   "requests: 4", "good answers: 4", errors_line(), "abandoned: 0"}))
      << merged.out;
  // The merged JSON has the sum of both runs, 2 + 2 round trips, so it could be merged again in
  // its turn.
  EXPECT_EQ(nlohmann::json::parse(merged_json.text())["round_trip_ns"]["count"], 4);

  test::temporary_file broken;
  // Valid JSON that lacks the other counts. The merge must name the missing one and print no
  // summary at all, rather than treat it as zero.
  broken.write("{\"requests\": 1}");
  const test::program_result refused =
      test::run_program({RTUPOLL_BINARY, "merge", first_json.path, broken.path}, 10000);
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.err, "rtupoll merge: " + broken.path + ": no count \"devices_seen\"\n");
  EXPECT_TRUE(refused.out.empty());
}

TEST(rtupoll, sigusr1_writes_the_figures_so_far) {
  test::temporary_file json;
  // --poll-at-login gives one poll at once and the interval puts the next a minute away, so the
  // figures stay at one request and one good answer throughout the test.
  test::rtupoll_run server(
      {"--interval-ms", "60000", "--poll-at-login", "--summary-json", json.path});
  ASSERT_NE(server.port, "0");
  fake_device device = connect_fake_device(server, "*dev#code#parser*");
  answer_each(device.socket.get(), 1, [](int) { return good_answer; });
  EXPECT_FALSE(server.program.wait_for_output("holding registers", 10000).empty());
  kill(server.program.pid(), SIGUSR1);
  const auto written = [&] {
    // With exceptions off, text that does not parse gives a discarded value instead of a throw, so
    // a file that is still empty or partly written simply counts as not written yet.
    const nlohmann::json summary = nlohmann::json::parse(json.text(), nullptr, false);
    return !summary.is_discarded() && summary.value("good", 0) == 1;
  };
  // A signal is handled some time after kill returns, so the file has to be waited for.
  EXPECT_TRUE(wait_until(written, 10000)) << json.text();
  const nlohmann::json so_far = nlohmann::json::parse(json.text(), nullptr, false);
  EXPECT_EQ(so_far.value("requests", -1), 1);
  EXPECT_EQ(so_far["round_trip_ns"].value("count", -1), 1);
  EXPECT_FALSE(contains(server.program.output(), "summary")) << "the run goes on";

  // A reader racing more snapshots finds a whole summary each time: the old one or the new.
  constexpr int signals = 2000;
  // Atomic because the sender thread sets it while this thread reads it in the loop below.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (int i = 0; i < signals; ++i) {
      kill(server.program.pid(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sent = true;
  });
  long reads = 0, broken = 0;
  while (!sent) {
    ++reads;
    // Any read that finds the file empty, cut short or with another count of good answers is
    // broken. A whole summary is already in place from the first signal, so there is no moment at
    // which such a read would be allowed.
    if (!written()) ++broken;
  }
  sender.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  kill(server.program.pid(), SIGINT);
  EXPECT_EQ(server.program.finish(10000).exit_status, 0);
}

TEST(rtupoll, several_rtupolls_share_a_port_with_reuse_port) {
  constexpr int device_count = 40;
  test::temporary_file first_json;
  test::temporary_file second_json;
  test::rtupoll_run first({"--reuse-port", "--polls", "1", "--summary-json", first_json.path});
  ASSERT_NE(first.port, "0");
  // The first server keeps the port open here; that it allows sharing does not help a second one
  // that does not ask for it.
  const test::program_result taken =
      test::run_program({RTUPOLL_BINARY, "--port", first.port, "--polls", "1"}, 10000);
  EXPECT_EQ(taken.exit_status, 2) << "without --reuse-port the port is taken";
  EXPECT_TRUE(taken.err.starts_with("rtupoll: cannot listen on 127.0.0.1:" + first.port + ": "))
      << taken.err;
  test::running_program second({RTUPOLL_BINARY, "--port", first.port, "--reuse-port", "--polls",
                                "1", "--summary-json", second_json.path});
  EXPECT_FALSE(
      second.wait_for_output("rtupoll listening on 127.0.0.1:" + first.port + "\n", 10000).empty());
  test::running_program fleet(
      {RTUFLEET_BINARY, "--port", first.port, "--devices", std::to_string(device_count),
       "--connect-rate", "0", "--no-reconnect"},
      {"RTUFLEET_AUTH=code"});
  const auto polled = [&] {
    // Which server gets a connection is up to the kernel, so the outputs are counted together and
    // only their total is fixed.
    return count_lines_matching(first.program.output() + second.output(), ".*: 1 polls done");
  };
  EXPECT_TRUE(wait_until([&] { return polled() == static_cast<std::size_t>(device_count); }, 30000))
      << polled();
  kill(first.program.pid(), SIGINT);
  kill(second.pid(), SIGINT);
  // A server that polled nothing would not exit with 0, so this also expects each of the two to
  // have received at least one of the 40 devices.
  EXPECT_EQ(first.program.finish(10000).exit_status, 0);
  EXPECT_EQ(second.finish(10000).exit_status, 0);
  const test::program_result merged =
      test::run_program({RTUPOLL_BINARY, "merge", first_json.path, second_json.path}, 10000);
  EXPECT_EQ(merged.exit_status, 0) << merged.out;
  EXPECT_TRUE(has_lines_in_a_row(merged.out, {"devices: 40 (0 failed, 0 refused at login)",
                                              "requests: 40", "good answers: 40"}))
      << merged.out;
  EXPECT_EQ(fleet.finish(20000).exit_status, 0);
}

// Bad usage gives 2, which keeps it apart from the 1 of a run that started and went wrong. Some
// rows are out of range, such as port 70000 or unit 256; others are bad only in combination, such
// as two values for function 6, which writes a single register.
TEST(rtupoll, bad_values_stop_before_anything_listens) {
  const std::vector<std::vector<std::string>> cases = {
      {"--function", "5"},
      {"--function", "7", "--write", "1"},
      {"--write", "1"},
      {"--function", "6", "--write", "1,2"},
      {"--function", "16", "--write", "70000"},
      {"--count", "0"},
      {"--port", "70000"},
      {"--unit", "256"},
      {"--interval-ms", "-1"},
      {"--devices", "2"},
      {"--host", "nowhere"},
      {"--polls", "x"},
      {"--bogus"},
      {"--drop-after", "-1"},
      {"--max-devices", "-5"},
      {"--threads", "0"},
      {"--log-buffer-kb", "0"},
      {"--auth-file", "/nonexistent/codes"},
      {"--auth", "a", "--auth-file", "/etc/hostname"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> command{RTUPOLL_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    const test::program_result result = test::run_program(command, 10000);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_FALSE(result.err.empty());
    // The listening line must not appear: the values are checked before the port is opened.
    EXPECT_FALSE(contains(result.out, "listening"));
  }
  const test::program_result help = test::run_program({RTUPOLL_BINARY, "--help"}, 10000);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(count_lines_matching(help.out, " +--timeout-ms .*"), 1U) << help.out;
  EXPECT_EQ(test::run_program({RTUPOLL_BINARY, "merge"}, 10000).exit_status, 2);
}

}  // namespace
}  // namespace rtusim
