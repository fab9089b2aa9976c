#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modbus/crc16.h"
#include "net/tcp_client.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"

namespace rtusim {
namespace {

using test::bytes;
using test::with_crc;

// A real rtupoll on a port of the system's choosing.
struct rtupoll_run {
  explicit rtupoll_run(std::vector<std::string> args)
      : program([&] {
          args.insert(args.begin(), {RTUPOLL_BINARY, "--port", "0"});
          return args;
        }()) {
    const std::string first = program.wait_for_output("rtupoll listening on 127.0.0.1:", 10000);
    const auto colon = first.rfind(':');
    port = colon == std::string::npos ? "0" : first.substr(colon + 1, first.size() - colon - 2);
  }

  test::running_program program;
  std::string port;
};

// A device played by the test: it logs in and then answers as its script says.
test::owned_socket fake_device(const rtupoll_run& server, const std::string& login) {
  test::owned_socket device(net::tcp_connect("127.0.0.1", std::stoi(server.port), 5000, -1, -1));
  if (!login.empty()) test::write_all(device.get(), test::bytes_of(login));
  return device;
}

std::vector<std::string> rtusim_args(const rtupoll_run& server, const std::string& product,
                                     const std::string& code = "code") {
  return {RTUSIM_BINARY, "-i", "127.0.0.1", "-p", server.port, "-d",
          product,       "-a", code,        "-n", "parser"};
}

const bytes default_request{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
const bytes good_answer = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x0B});

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(rtupoll, polls_many_real_devices_at_once) {
  constexpr int device_count = 100;
  rtupoll_run server({"--polls", "3", "--devices", std::to_string(device_count), "--interval-ms",
                      "20", "--function", "1", "--count", "10"});
  ASSERT_NE(server.port, "0");
  std::vector<std::unique_ptr<test::running_program>> devices;
  for (int k = 0; k < device_count; ++k) {
    devices.push_back(
        std::make_unique<test::running_program>(rtusim_args(server, "dev" + std::to_string(k))));
  }
  const test::program_result result = server.program.finish(60000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(contains(result.out, "devices: 100 (0 failed, 0 refused at login)\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "requests: 300\ngood answers: 300\nerrors: 0 ("));
  EXPECT_EQ(occurrences(result.out, ": logged in, product dev"), 100U);
  EXPECT_EQ(occurrences(result.out, ": 3 polls done\n"), 100U);
  // Coils come decoded as bits: rtusim's coil bytes are 00 then 1 to 255.
  EXPECT_EQ(occurrences(result.out, ": coils 0-9: 0 0 0 0 0 0 0 0 "), 300U);
  for (auto& device : devices) {
    const test::program_result device_result = device->finish(10000);
    EXPECT_EQ(device_result.exit_status, 0);
    EXPECT_EQ(occurrences(device_result.out, "\ncmd:010100000"), 3U);
  }
}

struct fault_case {
  const char* name;
  std::function<void(int device)> script;  // runs after the login
  std::string line;                        // what rtupoll reports
  std::string counted;                     // the figure in the summary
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
       ": bad crc: " + std::string("010304000a000b9bb6"), "bad crc 1"},
      {"short frame",
       [](int d) {
         answer_each(d, 1, [](int) { return bytes(good_answer.begin(), good_answer.begin() + 5); });
       },
       ": short answer: 010304000a", "short answer 1"},
      {"wrong unit",
       [](int d) {
         answer_each(d, 1, [](int) { return with_crc({0x07, 0x03, 0x04, 0, 1, 0, 2}); });
       },
       ": wrong unit: ", "wrong unit 1"},
      {"exception",
       [](int d) { answer_each(d, 1, [](int) {
                     return with_crc({0x01, 0x83, 0x02});
                   }); },
       ": exception: 018302", "exception 1"},
      {"never answers", [](int d) { EXPECT_EQ(test::read_exactly(d, 8, 5000), default_request); },
       ": no answer", "no answer 1"},
      {"bytes that answer nothing",
       [](int d) {
         answer_each(d, 2, [](int poll) {
           bytes answer = good_answer;
           if (poll == 0) answer.insert(answer.end(), {0xDE, 0xAD});
           return answer;
         });
       },
       ": unexpected: dead", "unexpected 1", 2},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    rtupoll_run server({"--polls", std::to_string(c.polls), "--devices", "1", "--timeout-ms", "300",
                        "--interval-ms", "100"});
    test::owned_socket device = fake_device(server, "*fake#code#parser*");
    c.script(device.get());
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(contains(result.out, "fake (127.0.0.1:")) << result.out;
    EXPECT_TRUE(contains(result.out, c.line)) << result.out;
    EXPECT_TRUE(contains(result.out, "errors: 1 (")) << result.out;
    EXPECT_TRUE(contains(result.out, c.counted)) << result.out;
  }
}

TEST(rtupoll, heartbeats_between_answers_are_shown_as_such) {
  rtupoll_run server({"--polls", "2", "--devices", "1", "--interval-ms", "0"});
  test::owned_socket device = fake_device(server, "*fake#code#parser*");
  answer_each(device.get(), 2, [](int) {
    bytes answer = test::bytes_of("*##*");
    answer.insert(answer.end(), good_answer.begin(), good_answer.end());
    return answer;
  });
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(occurrences(result.out, "fake (127.0.0.1:"), 6U) << result.out;
  EXPECT_EQ(occurrences(result.out, ": heartbeat\n"), 2U);
  EXPECT_TRUE(contains(result.out, ": holding registers 0-1: 10 11 in ")) << result.out;
  EXPECT_TRUE(contains(result.out, "good answers: 2\n"));
  EXPECT_TRUE(contains(result.out, "heartbeats: 2\n"));
}

struct login_fault {
  const char* name;
  std::string login;
  std::string line;
};

TEST(rtupoll, refuses_bad_logins_and_serves_the_next_device) {
  const std::vector<login_fault> cases = {
      {"malformed", "hello there\n", ": refused: malformed login (12 bytes)"},
      {"oversize", "*" + std::string(2000, 'x'), ": refused: login longer than 1024 bytes"},
      {"never complete", "*dev#co", ": refused: no login within 200 ms"},
      {"wrong code", "*dev#guess#parser*", ": refused: wrong authentication code"},
  };
  for (const login_fault& c : cases) {
    SCOPED_TRACE(c.name);
    rtupoll_run server(
        {"--polls", "1", "--devices", "1", "--auth", "right-code", "--login-timeout-ms", "200"});
    test::owned_socket refused = fake_device(server, c.login);
    EXPECT_TRUE(test::read_until_closed(refused.get(), 5000).empty()) << "closed, never polled";
    test::running_program rtusim(rtusim_args(server, "good", "right-code"));
    const test::program_result result = server.program.finish(10000);
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_TRUE(contains(result.out, "127.0.0.1:")) << result.out;
    EXPECT_TRUE(contains(result.out, c.line)) << result.out;
    EXPECT_TRUE(contains(result.out, "devices: 1 (0 failed, 1 refused at login)\n")) << result.out;
    EXPECT_FALSE(contains(result.out, "right-code")) << "the code is never printed";
    EXPECT_FALSE(contains(result.out, "guess"));
    EXPECT_EQ(rtusim.finish(10000).exit_status, 0);
  }
}

TEST(rtupoll, device_leaving_early_fails_the_run) {
  rtupoll_run server({"--polls", "3", "--devices", "1", "--interval-ms", "0"});
  test::owned_socket device = fake_device(server, "*early#code#parser*");
  answer_each(device.get(), 1, [](int) { return good_answer; });
  ASSERT_EQ(test::read_exactly(device.get(), 8, 5000), default_request);
  device.reset();
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(contains(result.out, "early (127.0.0.1:")) << result.out;
  EXPECT_TRUE(contains(result.out, ": left\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "devices: 1 (1 failed, 0 refused at login)\n"));
  EXPECT_TRUE(contains(result.out, "closed 1)")) << result.out;
}

TEST(rtupoll, interrupt_stops_cleanly_with_the_summary) {
  rtupoll_run server({"--interval-ms", "50"});
  test::running_program rtusim(rtusim_args(server, "dev1"));
  EXPECT_FALSE(server.program.wait_for_output("holding registers 0-1:", 10000).empty());
  kill(server.program.pid(), SIGINT);
  const test::program_result result = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(contains(result.out, "summary\ndevices: 1 (0 failed")) << result.out;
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
  EXPECT_TRUE(contains(help.out, "--timeout-ms")) << help.out;
}

}  // namespace
}  // namespace rtusim
