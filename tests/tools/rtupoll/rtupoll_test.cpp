#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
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

namespace rtusim {
namespace {

using test::bytes;
using test::with_crc;

// A device played by the test: it logs in and then answers as its script says.
struct fake_device {
  test::owned_socket socket;
  std::string peer;  // how rtupoll names it: the address of the test's end of the link
};

fake_device connect_fake_device(const test::rtupoll_run& server, const std::string& login) {
  fake_device device{
      test::owned_socket(net::tcp_connect("127.0.0.1", std::stoi(server.port), 5000, -1, -1)), ""};
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(device.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ADD_FAILURE() << "no local address for the fake device";
    return device;
  }
  device.peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  if (!login.empty()) test::write_all(device.socket.get(), test::bytes_of(login));
  return device;
}

std::vector<std::string> rtusim_args(const test::rtupoll_run& server, const std::string& product,
                                     const std::string& code = "code") {
  return {RTUSIM_BINARY, "-i", "127.0.0.1", "-p", server.port, "-d",
          product,       "-a", code,        "-n", "parser"};
}

const bytes default_request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
const bytes good_answer = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B});

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Checks look at whole lines, so that a line with more or less than expected, or a part that
// another line happens to hold, does not pass.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::size_t count_lines(const std::string& text, const std::string& exact) {
  const std::vector<std::string> lines = lines_of(text);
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
    return std::regex_match(line, expression);
  }));
}

// True when the lines follow one another, in this order, somewhere in the text.
bool has_lines_in_a_row(const std::string& text, const std::vector<std::string>& exact) {
  const std::vector<std::string> lines = lines_of(text);
  return std::search(lines.begin(), lines.end(), exact.begin(), exact.end()) != lines.end();
}

// The text as a pattern that matches only itself.
std::string quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// How rtupoll names a real rtusim device, whose port the test does not know.
std::string real_device(const std::string& product) {
  return quoted(product) + R"( \(127\.0\.0\.1:[0-9]+\))";
}

// The summary's errors line when only the named kind of error happened, count times.
std::string errors_line(const std::string& kind = "", int count = 0) {
  static const char* const kinds[] = {"short answer",   "no answer",      "wrong unit",
                                      "wrong function", "bad byte count", "bad crc",
                                      "exception",      "unexpected",     "closed"};
  std::string line = "errors: " + std::to_string(count) + " (";
  const char* separator = "";
  for (const char* k : kinds) {
    line += separator + std::string(k) + " " + std::to_string(kind == k ? count : 0);
    separator = ", ";
  }
  return line + ")";
}

const std::string round_trip_pattern =
    R"(round trip: p50 [0-9]+\.[0-9] us, p99 [0-9]+\.[0-9] us, max [0-9]+\.[0-9] us)";

TEST(rtupoll, polls_many_real_devices_at_once) {
  constexpr int device_count = 100;
  test::rtupoll_run server({"--polls", "3", "--devices", std::to_string(device_count),
                            "--interval-ms", "20", "--function", "1", "--count", "10"});
  ASSERT_NE(server.port, "0");
  std::vector<std::unique_ptr<test::running_program>> devices;
  for (int k = 0; k < device_count; ++k) {
    devices.push_back(
        std::make_unique<test::running_program>(rtusim_args(server, "dev" + std::to_string(k))));
  }
  const test::program_result result = server.program.finish(60000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(has_lines_in_a_row(
      result.out, {"summary", "devices: 100 (0 failed, 0 refused at login)", "requests: 300",
                   "good answers: 300", errors_line(), "heartbeats: 0"}))
      << result.out;
  EXPECT_EQ(count_lines_matching(result.out, round_trip_pattern), 1U) << result.out;
  const std::string coil_request =
      "cmd:" + test::hex(with_crc({0x01, 0x01, 0x00, 0x00, 0x00, 0x0A}));
  for (int k = 0; k < device_count; ++k) {
    const std::string product = "dev" + std::to_string(k);
    SCOPED_TRACE(product);
    const std::string name = real_device(product);
    EXPECT_EQ(count_lines_matching(result.out,
                                   name + ": logged in, product " + product + ", parser parser"),
              1U);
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

struct fault_case {
  const char* name;
  std::function<void(int device)> script;  // runs after the login
  std::string line;                        // what rtupoll reports, after the device's name
  std::string counted;                     // the kind of error the summary counts
  int polls = 1;
};

void answer_each(int device, int polls, const std::function<bytes(int poll)>& answer) {
  for (int poll = 0; poll < polls; ++poll) {
    if (test::read_exactly(device, 8, 5000) != default_request) return;
    test::write_all(device, answer(poll));
  }
}

TEST(rtupoll, reports_every_kind_of_bad_answer_and_goes_on) {
  bytes bad_crc = good_answer;
  bad_crc.back() ^= 0x40;
  const std::vector<fault_case> cases = {
      {"bad crc", [&](int d) { answer_each(d, 1, [&](int) { return bad_crc; }); },
       "bad crc: 010304000a000b9bb6", "bad crc"},
      {"short frame",
       [](int d) {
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
                     return with_crc({0x01, 0x83, 0x02});
                   }); },
       "exception: 018302c0f1", "exception"},
      {"never answers", [](int d) { EXPECT_EQ(test::read_exactly(d, 8, 5000), default_request); },
       "no answer", "no answer"},
      {"bytes that answer nothing",
       [](int d) {
         answer_each(d, 2, [](int poll) {
           bytes answer = good_answer;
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
    fake_device device = connect_fake_device(server, "*fake#code#parser*");
    c.script(device.socket.get());
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 1);
    const std::string name = "fake (" + device.peer + ")";
    EXPECT_TRUE(has_line(result.out, name + ": logged in, product fake, parser parser"))
        << result.out;
    EXPECT_EQ(count_lines(result.out, name + ": " + c.line), 1U) << result.out;
    EXPECT_TRUE(has_line(result.out, name + ": " + std::to_string(c.polls) + " polls done"))
        << result.out;
    EXPECT_TRUE(
        has_lines_in_a_row(result.out, {"summary", "devices: 1 (0 failed, 0 refused at login)",
                                        "requests: " + std::to_string(c.polls)}))
        << result.out;
    EXPECT_TRUE(has_line(result.out, errors_line(c.counted, 1))) << result.out;
  }
}

TEST(rtupoll, heartbeats_between_answers_are_shown_as_such) {
  test::rtupoll_run server({"--polls", "2", "--devices", "1", "--interval-ms", "0"});
  fake_device device = connect_fake_device(server, "*fake#code#parser*");
  answer_each(device.socket.get(), 2, [](int) {
    bytes answer = test::bytes_of("*##*");
    answer.insert(answer.end(), good_answer.begin(), good_answer.end());
    return answer;
  });
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  const std::string name = "fake (" + device.peer + ")";
  EXPECT_TRUE(has_line(result.out, name + ": logged in, product fake, parser parser"))
      << result.out;
  EXPECT_EQ(count_lines_matching(result.out, quoted(name) + ": .*"), 6U) << result.out;
  EXPECT_EQ(count_lines(result.out, name + ": heartbeat"), 2U) << result.out;
  EXPECT_EQ(count_lines_matching(result.out, quoted(name) + R"(: holding registers 0-1: 10 11 in )"
                                                            R"([0-9]+\.[0-9]{3} ms)"),
            2U)
      << result.out;
  EXPECT_TRUE(has_lines_in_a_row(result.out, {"good answers: 2", errors_line(), "heartbeats: 2"}))
      << result.out;
}

struct login_fault {
  const char* name;
  std::string login;
  std::string line;  // what rtupoll reports, after the peer's address
};

TEST(rtupoll, refuses_bad_logins_and_serves_the_next_device) {
  const std::vector<login_fault> cases = {
      {"malformed", "hello there\n", "refused: malformed login (12 bytes)"},
      {"oversize", "*" + std::string(2000, 'x'), "refused: login longer than 1024 bytes"},
      {"never complete", "*dev#co", "refused: no login within 200 ms"},
      {"wrong code", "*dev#guess#parser*", "refused: wrong authentication code"},
  };
  for (const login_fault& c : cases) {
    SCOPED_TRACE(c.name);
    test::rtupoll_run server(
        {"--polls", "1", "--devices", "1", "--auth", "right-code", "--login-timeout-ms", "200"});
    fake_device refused = connect_fake_device(server, c.login);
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
    EXPECT_TRUE(has_line(result.out, "devices: 1 (0 failed, 1 refused at login)")) << result.out;
    EXPECT_FALSE(contains(result.out, "right-code")) << "the code is never printed";
    EXPECT_FALSE(contains(result.out, "guess"));
    EXPECT_EQ(rtusim.finish(10000).exit_status, 0);
  }
}

TEST(rtupoll, device_leaving_early_fails_the_run) {
  test::rtupoll_run server({"--polls", "3", "--devices", "1", "--interval-ms", "0"});
  fake_device device = connect_fake_device(server, "*early#code#parser*");
  answer_each(device.socket.get(), 1, [](int) { return good_answer; });
  ASSERT_EQ(test::read_exactly(device.socket.get(), 8, 5000), default_request);
  device.socket.reset();
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 1);
  const std::string name = "early (" + device.peer + ")";
  EXPECT_TRUE(has_line(result.out, name + ": logged in, product early, parser parser"))
      << result.out;
  EXPECT_EQ(count_lines(result.out, name + ": left"), 1U) << result.out;
  // The second request was outstanding when the device left.
  EXPECT_TRUE(
      has_lines_in_a_row(result.out, {"summary", "devices: 1 (1 failed, 0 refused at login)",
                                      "requests: 2", "good answers: 1", errors_line("closed", 1)}))
      << result.out;
}

TEST(rtupoll, interrupt_stops_cleanly_with_the_summary) {
  test::rtupoll_run server({"--interval-ms", "50"});
  test::running_program rtusim(rtusim_args(server, "dev1"));
  EXPECT_FALSE(server.program.wait_for_output("holding registers 0-1:", 10000).empty());
  kill(server.program.pid(), SIGINT);
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(
      has_lines_in_a_row(result.out, {"summary", "devices: 1 (0 failed, 0 refused at login)"}))
      << result.out;
  EXPECT_TRUE(has_line(result.out, errors_line())) << result.out;
  EXPECT_EQ(rtusim.finish(10000).exit_status, 0);
}

TEST(rtupoll, bad_values_stop_before_anything_listens) {
  const std::vector<std::vector<std::string>> cases = {
      {"--function", "5"},   {"--count", "0"},        {"--port", "70000"},
      {"--unit", "256"},     {"--interval-ms", "-1"}, {"--devices", "2"},
      {"--host", "nowhere"}, {"--polls", "x"},        {"--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> command{RTUPOLL_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    const test::program_result result = test::run_program(command, 10000);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_FALSE(result.err.empty());
    EXPECT_FALSE(contains(result.out, "listening"));
  }
  const test::program_result help = test::run_program({RTUPOLL_BINARY, "--help"}, 10000);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(count_lines_matching(help.out, " +--timeout-ms .*"), 1U) << help.out;
}

}  // namespace
}  // namespace rtusim
