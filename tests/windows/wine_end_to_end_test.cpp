// rtusim.exe, rtupoll.exe and rtufleet.exe, the Windows builds, run under Wine against peers on the
// Linux side of loopback: a native rtupoll, servers that this test plays, and a native rtusim. A
// Windows program's console is in text mode, so every line it prints ends in "\r\n".

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modbus/crc16.h"
#include "support/frames.h"
#include "support/link_end.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

using test::bytes;
using test::hex;

std::string environment_value(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  if (fallback != nullptr) return fallback;
  throw std::runtime_error(std::string(name) + " must name the program (an absolute path)");
}

// The programs and the Wine that runs them: RTUSIM_WINDOWS_EXE, RTUPOLL_WINDOWS_EXE,
// RTUFLEET_WINDOWS_EXE, COMMAND_LINES_OF_WINDOWS_EXE (the test's reader of the process list) and
// WINE, all absolute paths.
const std::string rtusim_exe = environment_value("RTUSIM_WINDOWS_EXE", nullptr);
const std::string rtupoll_exe = environment_value("RTUPOLL_WINDOWS_EXE", nullptr);
const std::string rtufleet_exe = environment_value("RTUFLEET_WINDOWS_EXE", nullptr);
const std::string command_lines_of_exe = environment_value("COMMAND_LINES_OF_WINDOWS_EXE", nullptr);
const std::string wine = environment_value("WINE", "/usr/bin/wine");

std::vector<std::string> rtusim_with(const std::vector<std::string>& args) {
  std::vector<std::string> all = {wine, rtusim_exe};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::vector<std::string> logging_in_to(std::uint16_t port) {
  return rtusim_with(
      {"-i", "127.0.0.1", "-p", std::to_string(port), "-d", "dev1", "-a", "code", "-n", "parser"});
}

// The text as a Windows console program prints it: each "\n" written in text mode becomes "\r\n".
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bytes bytes_from_hex(const std::string& digits) {
  bytes out;
  for (std::size_t k = 0; k + 1 < digits.size(); k += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(k, 2), nullptr, 16)));
  }
  return out;
}

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Wine hands a program its DOS path as argv[0]: drive Z: is the Linux root.
std::string dos_path(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Whether the Windows program's output holds the line whole.
bool has_crlf_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\r\n") != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Waits at most timeout_ms for rtupoll to say that count devices logged in.
bool wait_for_logins(const test::running_program& poll, std::size_t count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (count_of(poll.output(), ": logged in, product ") < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The command lines of the running programs of that image name, as Windows' process list shows
// them: command_lines_of.exe reads each in the process's environment block, as Task Manager does.
// (Linux's /proc/PID/cmdline of the Wine process is Wine's own copy, which a Windows program
// cannot reach: it keeps the codes.)
std::string process_list_of(const std::string& image) {
  const test::program_result list = test::run_program({wine, command_lines_of_exe, image}, 30000);
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  return without_carriage_returns(list.out);
}

constexpr int exit_status_minus_one = 255;  // -1 as the shell gets it, its low 8 bits

TEST(rtusim_exe, serves_a_native_rtupoll_with_valid_answers) {
  test::rtupoll_run poll({"--polls", "3", "--devices", "1", "--interval-ms", "20"},
                         {"RTUPOLL_AUTH=code"});
  ASSERT_NE(poll.port, "0");
  test::running_program device(logging_in_to(static_cast<std::uint16_t>(std::stoi(poll.port))));

  const test::program_result server = poll.program.finish(60000);
  const test::program_result result = device.finish(30000);
  EXPECT_EQ(server.exit_status, 0) << server.out << server.err;
  EXPECT_NE(server.out.find("logged in, product dev1, parser parser"), std::string::npos)
      << "the real code went on the wire: " << server.out;
  EXPECT_NE(server.out.find("good answers: 3\n"), std::string::npos) << server.out;

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::string expected = crlf("login data: *dev1#<redacted>#parser*\n");
  std::size_t at = expected.size();
  for (int poll_number = 1; poll_number <= 3; ++poll_number) {
    SCOPED_TRACE(poll_number);
    const std::size_t resp = result.out.find("\r\nresp:", at);
    ASSERT_NE(resp, std::string::npos) << result.out;
    const bytes response = bytes_from_hex(result.out.substr(resp + 7, 18));
    ASSERT_EQ(response.size(), 9U);
    EXPECT_EQ(modbus::crc16_modbus(response.data(), response.size()), 0);
    EXPECT_EQ(bytes(response.begin(), response.begin() + 3), (bytes{0x01, 0x03, 0x04}));
    expected += crlf("cmd:010300000002c40b\nresp:" + hex(response) + "\n\n");
    at = expected.size();
  }
  EXPECT_EQ(result.out, expected + crlf(test::closed_link_end));
}

// The server is played here: requests answered and not, then the link's end, orderly or reset.
TEST(rtusim_exe, traces_answers_and_error_commands_and_each_end) {
  struct ending {
    const char* name;
    bool reset;
    std::string last_message;
  };
  for (const ending& end :
       {ending{"orderly close", false, crlf(test::closed_link_end)},
        ending{"reset", true,
               "receive data from server failed, ret = -1, err = 10054"}}) {  // WSAECONNRESET
    SCOPED_TRACE(end.name);
    const test::loopback_listener listener = test::listen_on_loopback();
    test::running_program device(logging_in_to(listener.port));
    test::owned_socket server = test::accept_within(listener, 30000);
    ASSERT_GE(server.get(), 0);
    const std::string login = "*dev1#code#parser*";
    const bytes received = test::read_exactly(server.get(), login.size(), 10000);
    EXPECT_EQ(std::string(received.begin(), received.end()), login);

    const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
    const bytes coils{0x05, 0x01, 0x00, 0x13, 0x00, 0x0A, 0x00, 0x00};
    bytes stream = read_two_holding_registers;
    stream.insert(stream.end(), write.begin(), write.end());
    stream.insert(stream.end(), coils.begin(), coils.end());
    test::write_all(server.get(), stream);
    const bytes first = test::read_exactly(server.get(), 9, 10000);
    const bytes second = test::read_exactly(server.get(), 7, 10000);
    ASSERT_EQ(first.size(), 9U);
    ASSERT_EQ(second.size(), 7U);
    EXPECT_EQ(modbus::crc16_modbus(first.data(), first.size()), 0);
    EXPECT_EQ(modbus::crc16_modbus(second.data(), second.size()), 0);
    EXPECT_EQ(bytes(second.begin(), second.begin() + 3), (bytes{0x05, 0x01, 0x02}));
    if (end.reset) {
      // Wine reports a reset that comes before the receive as an orderly close, so the reset
      // waits until rtusim is back in its receive; it must send nothing meanwhile.
      EXPECT_TRUE(test::stays_silent(server.get(), 300));
      test::reset_connection(server);
    } else {
      server.reset();
    }

    const test::program_result result = device.finish(30000);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              crlf("login data: *dev1#<redacted>#parser*\n"
                   "cmd:" +
                   hex(read_two_holding_registers) + "\nresp:" + hex(first) +
                   "\n\n"
                   "error cmd:" +
                   hex(write) + "\ncmd:" + hex(coils) + "\nresp:" + hex(second) + "\n\n") +
                  end.last_message);
  }
}

// Windows' process list reads the command line in the process's environment block, not the C
// library's argument vector.
TEST(rtusim_exe, codes_leave_the_process_list_once_the_options_are_read) {
  const test::loopback_listener listener = test::listen_on_loopback();
  const std::string port = std::to_string(listener.port);
  // Every code is hidden, a separate one and an attached one. The euro sign is one byte in the
  // ANSI code page, which a UTF-8 locale makes 1252 under Wine (0x80), and U+20AC in the wide
  // command line.
  test::running_program device(rtusim_with({"-i", "127.0.0.1", "-p", port, "-a", "first-s3cret",
                                            "-d", "dev1", "-as3cr\u20act-last", "-n", "parser"}),
                               {"LC_ALL=C.UTF-8"});
  test::owned_socket server = test::accept_within(listener, 30000);
  ASSERT_GE(server.get(), 0);
  const std::string wire = "*dev1#s3cr\x80t-last#parser*";
  const bytes login = test::read_exactly(server.get(), wire.size(), 10000);
  EXPECT_EQ(std::string(login.begin(), login.end()), wire) << "the wire carries the real code";

  // The login is sent after the options are read, so the process list has changed by now.
  const std::string shown = process_list_of("rtusim.exe");
  EXPECT_NE(shown.find("\"" + dos_path(rtusim_exe) + "\" -i 127.0.0.1 -p " + port +
                       " -a xxxxxxxxxxxx -d dev1 -axxxxxxxxxxx -n parser\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("s3cr"), std::string::npos) << shown;
  server.reset();
  EXPECT_EQ(device.finish(30000).exit_status, 0);
}

TEST(rtusim_exe, a_refused_connect_ends_with_status_255) {
  std::uint16_t closed_port = 0;
  {
    const test::loopback_listener listener = test::listen_on_loopback();
    closed_port = listener.port;
  }
  const test::program_result result = test::run_program(logging_in_to(closed_port), 30000);
  EXPECT_EQ(result.exit_status, exit_status_minus_one);
  EXPECT_EQ(result.out,
            crlf("connect server(127.0.0.1," + std::to_string(closed_port) + ") failed\n"));
}

TEST(rtusim_exe, usage_errors_print_the_usage_and_the_scanners_diagnostic) {
  const std::string program = dos_path(rtusim_exe);
  const std::string usage = crlf("Usage:" + program +
                                 " [options]\n"
                                 "-i tcp server ip\n"
                                 "-p tcp server port\n"
                                 "-d product id\n"
                                 "-a authentication code\n"
                                 "-n name of parser\n");
  struct usage_case {
    const char* name;
    std::vector<std::string> args;
    std::string diagnostics;
  };
  for (const usage_case& c :
       {usage_case{"no options", {}, ""},
        usage_case{"invalid option",
                   {"-x", "-i", "127.0.0.1", "-p", "1", "-d", "D", "-a", "A", "-n", "N"},
                   crlf(program + ": invalid option -- x\n")}}) {
    SCOPED_TRACE(c.name);
    const test::program_result result = test::run_program(rtusim_with(c.args), 30000);
    EXPECT_EQ(result.exit_status, exit_status_minus_one);
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.err, c.diagnostics);
  }
}

TEST(rtupoll_exe, polls_a_native_rtusim_and_checks_its_answers) {
  test::running_program poll(
      {wine, rtupoll_exe, "--port", "0", "--polls", "3", "--devices", "1", "--interval-ms", "20"});
  const std::string port = test::port_in_listening_line(
      without_carriage_returns(poll.wait_for_output("rtupoll listening on 127.0.0.1:", 30000)));
  ASSERT_NE(port, "0") << poll.output();
  const test::program_result device = test::run_program(
      {RTUSIM_BINARY, "-i", "127.0.0.1", "-p", port, "-d", "dev1", "-a", "code", "-n", "parser"},
      30000);
  const test::program_result result = poll.finish(30000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("logged in, product dev1, parser parser\r\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\r\nrequests: 3\r\ngood answers: 3\r\nerrors: 0 "), std::string::npos)
      << result.out;
  EXPECT_EQ(device.exit_status, 0);
  EXPECT_TRUE(device.out.ends_with(test::closed_link_end)) << device.out;
}

// Wine turns SIGINT into the console's Ctrl-C, which the C library raises as SIGINT again.
TEST(rtupoll_exe, ctrl_c_ends_it_with_the_summary) {
  test::running_program poll({wine, rtupoll_exe, "--port", "0"});
  ASSERT_NE(poll.wait_for_output("rtupoll listening on 127.0.0.1:", 30000), "") << poll.output();
  kill(poll.pid(), SIGINT);
  const test::program_result result = poll.finish(30000);
  EXPECT_EQ(result.exit_status, 1) << "no device came";
  EXPECT_NE(result.out.find("\r\nsummary\r\ndevices: 0 "), std::string::npos) << result.out;
}

// The Windows build serves /metrics as the Linux one does, and ends at Ctrl-C with an HTTP client
// connected that never finishes its request.
TEST(rtupoll_exe, serves_metrics_that_promtool_accepts_and_ends_with_a_client_connected) {
  test::running_program poll({wine, rtupoll_exe, "--port", "0", "--metrics", "127.0.0.1:0"});
  const std::string said =
      without_carriage_returns(poll.wait_for_output("metrics on http://127.0.0.1:", 30000));
  const std::size_t at = said.find("metrics on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << poll.output();
  const int port = std::atoi(said.c_str() + at + 28);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  const test::program_result scraped =
      test::run_program({"/usr/bin/curl", "-sS", "--fail", "--max-time", "10", url}, 20000);
  EXPECT_EQ(scraped.exit_status, 0) << scraped.err;
  EXPECT_NE(scraped.out.find("\nrtupoll_build_info{version=\""), std::string::npos) << scraped.out;
  if (access("/usr/bin/promtool", X_OK) == 0) {
    test::temporary_file text;
    text.write(scraped.out);
    const test::program_result checked = test::run_program(
        {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + text.path}, 20000);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  }
  // A request that never ends: its first line only, the connection left open.
  const test::owned_socket stalled = test::connect_to_loopback(static_cast<std::uint16_t>(port));
  ASSERT_GE(stalled.get(), 0);
  test::write_all(stalled.get(), test::bytes_of("GET /metrics HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(poll.pid(), SIGINT);
  const auto stopped = std::chrono::steady_clock::now();
  const test::program_result result = poll.finish(30000);
  EXPECT_NE(result.out.find("\r\nsummary\r\n"), std::string::npos) << result.out;
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
}

// rtupoll.exe reads its options before it listens, so its first line says the code is gone.
TEST(rtupoll_exe, its_code_leaves_the_process_list_once_the_options_are_read) {
  test::running_program poll({wine, rtupoll_exe, "--port", "0", "--auth", "s3cret-poll"});
  ASSERT_NE(poll.wait_for_output("rtupoll listening on 127.0.0.1:", 30000), "") << poll.output();
  const std::string shown = process_list_of("rtupoll.exe");
  EXPECT_NE(shown.find("\"" + dos_path(rtupoll_exe) + "\" --port 0 --auth xxxxxxxxxxx\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  kill(poll.pid(), SIGINT);
  const test::program_result result = poll.finish(30000);
  EXPECT_NE(result.out.find("\r\nsummary\r\n"), std::string::npos) << result.out;
}

// rtufleet.exe reads its options before it connects, so a device's login says the code is gone;
// the login carries the real one, which the native rtupoll accepts.
TEST(rtufleet_exe, its_code_leaves_the_process_list_once_the_options_are_read) {
  test::rtupoll_run poll({"--interval-ms", "20"}, {"RTUPOLL_AUTH=s3cret-fleet"});
  ASSERT_NE(poll.port, "0");
  test::running_program fleet(
      {wine, rtufleet_exe, "--port", poll.port, "--devices", "1", "--auth=s3cret-fleet"});
  ASSERT_TRUE(wait_for_logins(poll.program, 1, 30000)) << poll.program.output();
  const std::string shown = process_list_of("rtufleet.exe");
  EXPECT_NE(shown.find("\"" + dos_path(rtufleet_exe) + "\" --port " + poll.port +
                       " --devices 1 --auth=xxxxxxxxxxxx\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  kill(fleet.pid(), SIGINT);
  const test::program_result result = fleet.finish(30000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  kill(poll.program.pid(), SIGINT);
  EXPECT_NE(poll.program.finish(30000).out.find("\nsummary\ndevices: 1 ("), std::string::npos);
}

TEST(rtufleet_exe, three_devices_log_in_to_a_native_rtupoll_and_answer_every_poll) {
  test::rtupoll_run poll({"--polls", "3", "--devices", "3", "--interval-ms", "20"},
                         {"RTUPOLL_AUTH=fleet-code"});
  ASSERT_NE(poll.port, "0");
  const test::program_result fleet = test::run_program(
      {wine, rtufleet_exe, "--port", poll.port, "--devices", "3", "--no-reconnect"}, 60000,
      {"RTUFLEET_AUTH=fleet-code"});
  const test::program_result server = poll.program.finish(30000);
  EXPECT_EQ(server.exit_status, 0) << server.out << server.err;
  EXPECT_NE(server.out.find("\ndevices: 3 (0 failed, 0 refused at login)\ndevices done: 3 of 3\n"
                            "requests: 9\ngood answers: 9\nerrors: 0 "),
            std::string::npos)
      << server.out;
  for (const char* id : {"dev00001", "dev00002", "dev00003"}) {
    EXPECT_NE(server.out.find(std::string("logged in, product ") + id + ", parser parser\n"),
              std::string::npos)
        << id << ": " << server.out;
  }

  EXPECT_EQ(fleet.exit_status, 0) << fleet.out << fleet.err;
  EXPECT_TRUE(fleet.out.starts_with("summary\r\n")) << fleet.out;
  for (const char* line : {"devices: 3 (0 never logged in)", "logins: 3",
                           "requests: 9 (answered 9, error commands 0)", "bytes: in 72, out 165"}) {
    EXPECT_TRUE(has_crlf_line(fleet.out, line)) << line << ": " << fleet.out;
  }
}

// Ctrl-C (Wine turns SIGINT into it) and the end of --duration stop every device and print the
// summary of what they did.
TEST(rtufleet_exe, ctrl_c_or_the_duration_ends_it_with_the_summary) {
  struct ending {
    const char* name;
    std::vector<std::string> args;
    bool interrupt;
  };
  for (const ending& end :
       {ending{"Ctrl-C", {}, true}, ending{"--duration", {"--duration", "2"}, false}}) {
    SCOPED_TRACE(end.name);
    // The first poll with the login, so that every device has been asked by the time the run is
    // ended: the summary must show answered requests.
    test::rtupoll_run poll({"--interval-ms", "20", "--poll-at-login"}, {"RTUPOLL_AUTH=fleet-code"});
    ASSERT_NE(poll.port, "0");
    std::vector<std::string> command = {wine, rtufleet_exe, "--port", poll.port, "--devices", "3"};
    command.insert(command.end(), end.args.begin(), end.args.end());
    test::running_program fleet(command, {"RTUFLEET_AUTH=fleet-code"});
    ASSERT_TRUE(wait_for_logins(poll.program, 3, 30000)) << poll.program.output();
    if (end.interrupt) kill(fleet.pid(), SIGINT);
    const test::program_result result = fleet.finish(30000);
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with("summary\r\n")) << result.out;
    EXPECT_TRUE(has_crlf_line(result.out, "devices: 3 (0 never logged in)")) << result.out;
    EXPECT_TRUE(has_crlf_line(result.out, "logins: 3")) << result.out;
    const std::size_t requests_at = result.out.find("\r\nrequests: ");
    ASSERT_NE(requests_at, std::string::npos) << result.out;
    const std::string requests = result.out.substr(requests_at + 12);
    const std::string count = requests.substr(0, requests.find(' '));
    EXPECT_GT(std::stoi(count), 0) << result.out;
    EXPECT_TRUE(requests.starts_with(count + " (answered " + count + ", error commands 0)\r\n"))
        << result.out;

    kill(poll.program.pid(), SIGINT);
    const test::program_result server = poll.program.finish(30000);
    EXPECT_NE(server.out.find("\nsummary\ndevices: 3 ("), std::string::npos)
        << "no device came back: " << server.out;
  }
}

// rtusim.exe has its receive timeout of 30 s built in, so this one waits it out once.
TEST(rtusim_exe_slow, heartbeat_after_thirty_seconds_of_silence) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program device(logging_in_to(listener.port));
  test::owned_socket server = test::accept_within(listener, 30000);
  ASSERT_GE(server.get(), 0);
  EXPECT_EQ(test::read_exactly(server.get(), 18, 10000).size(), 18U) << "the login";
  EXPECT_TRUE(test::stays_silent(server.get(), 25000)) << "nothing before the timeout";
  const bytes heartbeat = test::read_exactly(server.get(), 4, 15000);
  EXPECT_EQ(std::string(heartbeat.begin(), heartbeat.end()), "*##*");
  server.reset();
  const test::program_result result = device.finish(30000);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, crlf("login data: *dev1#<redacted>#parser*\nheartbeat: *##*\n" +
                             std::string(test::closed_link_end)));
}

}  // namespace
}  // namespace rtusim
