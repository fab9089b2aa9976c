// The real rtufleet against rtupoll and against servers the tests play themselves.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link/login.h"
#include "modbus/crc16.h"
#include "modbus/master.h"
#include "session/device_session.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/temporary_file.h"
#include "tools/rtufleet/backoff.h"

namespace rtusim {
namespace {

using test::bytes;
using clock_type = std::chrono::steady_clock;

// Asks unit 1 for two holding registers starting at address 0. Its answer is 9 bytes long: unit,
// function, byte count, four data bytes and a two-byte CRC, which is why the tests below read
// exactly 9 after sending it.
const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
// Function 6 writes one register and, unlike the read above, leads to no answer in these tests, so
// a server that waited for one would only run into its timeout.
const bytes write_request{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};

// Puts the binary and the port before the caller's options. An option in args therefore comes
// after the standard --port: args of "--port", "0" give a command with --port twice, the
// listener's first and 0 last.
std::vector<std::string> rtufleet_with(std::uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {RTUFLEET_BINARY, "--port", std::to_string(port)});
  return args;
}

// Matches whole lines only. The newline put in front of text lets its first line match too, and
// the one after line keeps "logins: 20" from matching "logins: 200". A last line with no newline
// at its end does not match.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Gives an empty string when the file cannot be opened, so a test that checks for the absence of
// something must first know that the file has content. It reads to the end without asking for a
// size, which also suits files under /proc.
std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A device's link as the test's server sees it, after its login was read.
struct accepted_device {
  // Owns the link: destroying the struct or clearing the vector that holds it closes the
  // connection, and the tests use that to play a server hanging up.
  test::owned_socket socket;
  std::string login;
  // Taken when the connection was accepted, before the login was read, so a slow login does not
  // shift it.
  clock_type::time_point when;
};

// Accepts count devices and reads each one's login text, waiting at most timeout_ms in all.
std::vector<accepted_device> accept_devices(const test::loopback_listener& listener,
                                            std::size_t count, int timeout_ms) {
  // One deadline covers the whole group, so each accept gets only what the earlier ones left over.
  // Reading a login has its own 5 s limit for each byte and can run past this deadline.
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<accepted_device> devices;
  while (devices.size() < count && clock_type::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    test::owned_socket socket = test::accept_within(listener, static_cast<int>(left.count()));
    // Running out of time is no failure here: the devices accepted so far are returned, and the
    // caller must check how many there are.
    if (socket.get() < 0) break;
    const auto when = clock_type::now();
    std::string stream;
    // Reads one byte at a time so that it stops exactly at the end of the login and takes nothing
    // that follows it. If the link closes or stays silent too long, the partial text is kept and
    // the device still counts as accepted.
    while (link::read_login(stream).status == link::login_status::incomplete) {
      const bytes more = test::read_exactly(socket.get(), 1, 5000);
      if (more.empty()) break;
      stream += static_cast<char>(more[0]);
    }
    devices.push_back({std::move(socket), stream, when});
  }
  return devices;
}

// One entry for the child's environment. Passing the code this way keeps it off the command line.
std::string environment_code(const std::string& code) {
  return "RTUFLEET_AUTH=" + code;
}

// The figures on both sides follow from 300 devices polled 3 times: 900 requests, 900 answers and,
// at 8 bytes a read request, 7200 bytes into the fleet.
TEST(rtufleet, a_few_hundred_devices_pass_every_poll) {
  constexpr int device_count = 300;
  test::rtupoll_run server({"--polls", "3", "--devices", std::to_string(device_count),
                            "--interval-ms", "20", "--auth", "fleet-code", "--quiet"});
  ASSERT_NE(server.port, "0");
  test::temporary_file json;
  test::running_program fleet(
      rtufleet_with(static_cast<std::uint16_t>(std::stoi(server.port)),
                    {"--devices", std::to_string(device_count), "--connect-rate", "0",
                     "--no-reconnect", "--summary-json", json.path}),
      {environment_code("fleet-code")});
  // The server is waited for first because it ends the run: once its polls are done it closes the
  // links, and with --no-reconnect the fleet then has nothing left to play and ends by itself.
  // That is also why all 300 link ends count as "closed".
  const test::program_result polled = server.program.finish(60000);
  EXPECT_EQ(polled.exit_status, 0) << polled.out;
  EXPECT_TRUE(has_line(polled.out, "devices: 300 (0 failed, 0 refused at login)")) << polled.out;
  EXPECT_TRUE(has_line(polled.out, "good answers: 900")) << polled.out;

  const test::program_result result = fleet.finish(20000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_TRUE(has_line(result.out, "devices: 300 (0 never logged in)")) << result.out;
  EXPECT_TRUE(has_line(result.out, "logins: 300")) << result.out;
  EXPECT_TRUE(has_line(result.out, "requests: 900 (answered 900, error commands 0)"));
  const nlohmann::json summary = nlohmann::json::parse(file_text(json.path));
  EXPECT_EQ(summary["answers"], 900);
  EXPECT_EQ(summary["logins"], 300);
  EXPECT_EQ(summary["link_ends"]["closed"], 300);
  EXPECT_EQ(summary["bytes_in"], 900 * 8);
}

// IPv6 end to end: rtupoll listens on ::1 and serves its figures there, the devices dial [::1]
// from ::1, and each side shows the other's address in brackets.
bool ipv6_loopback_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // The port was left at 0, so the kernel picks a free one and the bind tests the address alone.
  // It fails where the system knows IPv6 but has no ::1 set up, a case that creating the socket
  // does not reveal.
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0;
  close(fd);
  return bound;
}

TEST(rtufleet, devices_reach_rtupoll_over_ipv6) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "this system has no IPv6 loopback (::1)";
  test::temporary_file transcript;
  test::rtupoll_run server({"--host", "::1", "--polls", "2", "--devices", "3", "--interval-ms",
                            "20", "--auth", "six", "--metrics", "[::1]:0"});
  ASSERT_NE(server.port, "0") << server.program.output();
  EXPECT_NE(server.program.output().find("rtupoll listening on [::1]:" + server.port),
            std::string::npos)
      << server.program.output();
  EXPECT_NE(server.program.wait_for_output("metrics on http://[::1]:", 5000), "")
      << server.program.output();
  // The fleet gets the host in brackets and the source without them, while rtupoll got its host
  // without them, so both spellings are exercised.
  test::running_program fleet(rtufleet_with(static_cast<std::uint16_t>(std::stoi(server.port)),
                                            {"--host", "[::1]", "--source", "::1", "--devices", "3",
                                             "--no-reconnect", "--transcript", transcript.path}),
                              {environment_code("six")});
  const test::program_result polled = server.program.finish(30000);
  EXPECT_EQ(polled.exit_status, 0) << polled.out;
  EXPECT_TRUE(has_line(polled.out, "good answers: 6")) << polled.out;
  const test::program_result result = fleet.finish(20000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_TRUE(has_line(result.out, "logins: 3")) << result.out;
  // The quotation mark before the bracket pins the address to the start of a JSON string, written
  // as "[::1]:port".
  EXPECT_NE(file_text(transcript.path).find("\"[::1]:"), std::string::npos)
      << file_text(transcript.path);
}

TEST(rtufleet, ids_and_codes_follow_the_device_numbers) {
  test::loopback_listener listener = test::listen_on_loopback(64);
  test::temporary_file codes;
  {
    std::ofstream file(codes.path);
    for (int k = 1; k <= 15; ++k) file << "code-" << k << "\n";
  }
  test::running_program fleet(rtufleet_with(
      listener.port, {"--devices", "5", "--first", "11", "--id", "meter-{n:03}", "--parser", "p1",
                      "--auth-file", codes.path, "--no-reconnect"}));
  std::vector<accepted_device> devices = accept_devices(listener, 5, 10000);
  // A set, because the order in which the devices connect is not fixed.
  std::set<std::string> logins;
  for (const accepted_device& d : devices) logins.insert(d.login);
  EXPECT_EQ(logins, (std::set<std::string>{"*meter-011#code-11#p1*", "*meter-012#code-12#p1*",
                                           "*meter-013#code-13#p1*", "*meter-014#code-14#p1*",
                                           "*meter-015#code-15#p1*"}));
  // Closes all five links before a single request was sent, which makes each of these logins a
  // refused one.
  devices.clear();
  const test::program_result result = fleet.finish(10000);
  // A server that closes the link right after the login refuses it.
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_TRUE(has_line(result.out,
                       "refused: 5 devices (5 logins ended before a request or 2 s "
                       "online)"))
      << result.out;
  // All the codes in use, code-11 to code-15, begin with this text, so one search covers them all.
  EXPECT_EQ(result.out.find("code-1"), std::string::npos) << "the codes are never printed";
}

TEST(rtufleet, devices_come_back_after_a_server_restart_spread_over_time) {
  constexpr std::size_t device_count = 100;
  test::loopback_listener first = test::listen_on_loopback(256);
  const std::uint16_t port = first.port;
  test::running_program fleet(
      rtufleet_with(port, {"--devices", std::to_string(device_count), "--connect-rate", "0",
                           "--reconnect-min-ms", "400", "--reconnect-max-ms", "3000"}),
      {environment_code("c")});
  std::vector<accepted_device> before = accept_devices(first, device_count, 10000);
  ASSERT_EQ(before.size(), device_count);
  // One poll each accepts their logins.
  for (const accepted_device& d : before)
    test::write_all(d.socket.get(), read_two_holding_registers);
  for (const accepted_device& d : before) {
    ASSERT_EQ(test::read_exactly(d.socket.get(), 9, 5000).size(), 9U);
  }

  // The server goes away, its listener first, and comes back on the same port at once.
  first.socket.reset();
  // The links close only after the old listener is gone. Otherwise a device that redials quickly
  // could land in the old listener's queue and be dropped with it instead of reaching the new
  // server.
  before.clear();
  // The returns are measured from here. A device that dials before the new listener is up is
  // refused and has to wait again, hence the generous 15 s for all of them to come back.
  const auto restarted = clock_type::now();
  test::loopback_listener second = test::listen_on_loopback(256, port);
  const std::vector<accepted_device> after = accept_devices(second, device_count, 15000);
  ASSERT_EQ(after.size(), device_count) << "every device comes back";
  std::set<std::string> logins;
  std::vector<double> back_after_ms;
  for (const accepted_device& d : after) {
    logins.insert(d.login);
    back_after_ms.push_back(std::chrono::duration<double, std::milli>(d.when - restarted).count());
  }
  EXPECT_EQ(logins.size(), device_count) << "each device once";
  std::sort(back_after_ms.begin(), back_after_ms.end());
  // Full jitter over 0-400 ms: the returns spread over most of the window instead of coming at
  // once, and no tenth of the window holds a third of them.
  EXPECT_GT(back_after_ms.back() - back_after_ms.front(), 200.0);
  // Compares returns 33 places apart, for k from 0 to 66. A hundred returns spread evenly over 400
  // ms would put about 132 ms between such a pair, so 40 ms leaves room for chance clusters but
  // still catches a burst.
  for (std::size_t k = 0; k + device_count / 3 < back_after_ms.size(); ++k) {
    EXPECT_GT(back_after_ms[k + device_count / 3] - back_after_ms[k], 40.0) << "at " << k;
  }

  // Without --no-reconnect or --duration the devices would go on redialling, so the test has to
  // stop the fleet. SIGTERM is an orderly end with exit status 0 and a summary, which counts 100
  // logins before the restart and 100 after it.
  kill(fleet.pid(), SIGTERM);
  const test::program_result result = fleet.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(has_line(result.out, "logins: 200")) << result.out;
}

// What a device of the fleet prints for the requests, closed by the server after them: its login
// line, then what its session prints with the device's seed, every line after its id.
std::string expected_trace(const std::string& id, std::uint32_t seed,
                           const std::vector<bytes>& requests) {
  // Default settings, so the trace matches only a fleet run without options that change how a
  // session behaves.
  const session::session_settings settings;
  session::random_pairs answers(seed);
  session::device_session session(settings, answers, {});
  session::session_output out;
  for (const bytes& request : requests) session.received(request, {}, out);
  // The server's close is part of the expected trace, so it must come after the last request.
  session.link_closed(out);
  test::kept_console console;
  test::print_traces(out, console);
  const std::string text = "login data: *" + id + "#<redacted>#parser*\n" + console.text();
  // The id goes in front of the text and again after each newline: "a\nb" becomes "dev00001
  // a\ndev00001 b". Text that ends in a newline therefore leaves a bare id and a space at the end,
  // and the caller adds the newline that follows.
  std::string prefixed = id + " ";
  for (const char c : text) {
    prefixed += c;
    if (c == '\n') prefixed += id + " ";
  }
  return prefixed;
}

// Serves one device: reads its login, sends the requests one by one (reading each answer), closes.
std::vector<bytes> serve_one(const test::loopback_listener& listener,
                             const std::vector<bytes>& requests, std::string& login) {
  // The vector is local, so returning from this function closes the link. If no device came, login
  // is left as it was and the result is empty.
  std::vector<accepted_device> devices = accept_devices(listener, 1, 10000);
  std::vector<bytes> answers;
  if (devices.empty()) return answers;
  login = devices[0].login;
  for (const bytes& request : requests) {
    test::write_all(devices[0].socket.get(), request);
    modbus::request_frame frame;
    std::copy(request.begin(), request.end(), frame.begin());
    // The count covers only the data bytes; the 5 added below are unit, function, byte count and
    // the two CRC bytes, so two registers give 4 + 5 = 9. A count of 0 means that no answer is
    // due, and waiting for one would cost the full timeout.
    const std::size_t count = modbus::response_byte_count(frame);
    if (count > 0) {
      answers.push_back(test::read_exactly(devices[0].socket.get(), count + 5, 5000));
    }
  }
  return answers;
}

TEST(rtufleet, a_fleet_of_one_traces_as_rtusim_with_the_id_in_front) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program fleet(
      rtufleet_with(listener.port, {"--trace", "--seed", "9", "--no-reconnect"}),
      {environment_code("trace-code")});
  const std::vector<bytes> requests = {read_two_holding_registers, write_request};
  std::string login;
  const std::vector<bytes> answers = serve_one(listener, requests, login);
  EXPECT_EQ(login, "*dev00001#trace-code#parser*");
  const test::program_result result = fleet.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // The device's random numbers come from the fleet's seed and the device's number together, here
  // 9 and 1, so the trace can be rebuilt without asking the program.
  const std::string trace = expected_trace("dev00001", fleet::device_seed(9, 1), requests);
  ASSERT_TRUE(result.out.starts_with(trace + "\nsummary\n")) << result.out << "\n---\n" << trace;
  // Two requests were sent but only the read is answered.
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_NE(result.out.find("resp:" + test::hex(answers[0]) + "\n"), std::string::npos)
      << "the trace shows what went on the wire";
  EXPECT_EQ(result.out.find("trace-code"), std::string::npos);
}

TEST(rtufleet, one_seed_gives_the_same_answers_again) {
  // The same read twice, then seven input registers of unit 5, so the expected answers are 9, 9
  // and 19 bytes long.
  const std::vector<bytes> requests = {read_two_holding_registers,
                                       read_two_holding_registers,
                                       {0x05, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}};
  // Each call starts a new program on a new listener, so nothing but the seed can carry over from
  // one run to the next.
  const auto answers_with = [&](const std::string& seed) {
    const test::loopback_listener listener = test::listen_on_loopback();
    test::running_program fleet(rtufleet_with(listener.port, {"--seed", seed, "--no-reconnect"}),
                                {environment_code("c")});
    std::string login;
    const std::vector<bytes> answers = serve_one(listener, requests, login);
    EXPECT_EQ(fleet.finish(10000).exit_status, 0);
    return answers;
  };
  const std::vector<bytes> first = answers_with("42");
  ASSERT_EQ(first.size(), 3U);
  for (const bytes& answer : first) {
    // A Modbus CRC taken over a whole message, its own two CRC bytes included, comes out as 0 when
    // the message is intact.
    EXPECT_EQ(modbus::crc16_modbus(answer.data(), answer.size()), 0);
  }
  EXPECT_EQ(answers_with("42"), first);
  EXPECT_NE(answers_with("43"), first);
}

TEST(rtufleet, heartbeats_in_silence_and_ends_a_link_on_an_incomplete_request) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::running_program fleet(
      rtufleet_with(listener.port, {"--heartbeat-s", "1", "--no-reconnect"}),
      {environment_code("c")});
  std::vector<accepted_device> devices = accept_devices(listener, 1, 10000);
  ASSERT_EQ(devices.size(), 1U);
  const int server = devices[0].socket.get();
  // The clock starts again once the previous heartbeat has been read. The beat must stay away for
  // the first 700 ms and may not be complete before 900 ms, which leaves 100 ms of slack around
  // the one second asked for.
  for (int beat = 1; beat <= 2; ++beat) {
    SCOPED_TRACE(beat);
    const auto start = clock_type::now();
    EXPECT_TRUE(test::stays_silent(server, 700)) << "nothing before the heartbeat time";
    const bytes heartbeat = test::read_exactly(server, 4, 5000);
    EXPECT_EQ(std::string(heartbeat.begin(), heartbeat.end()), "*##*");
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(900));
  }
  // Three bytes of an eight-byte request. Here it is the device that ends the link, so the server
  // only waits for the close and must see neither an answer nor a third heartbeat before it.
  test::write_all(server, {0x01, 0x03, 0x00});
  EXPECT_TRUE(test::read_until_closed(server, 5000).empty()) << "closed, with no heartbeat";
  const test::program_result result = fleet.finish(10000);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(has_line(result.out, "heartbeats: 2")) << result.out;
  EXPECT_NE(result.out.find("incomplete request 1,"), std::string::npos) << result.out;
}

// The run of rtufleet with one device, which logs in to the listener, answers one read (so its
// login counts as accepted) and is then closed.
test::program_result run_one_device(const test::loopback_listener& listener,
                                    const std::vector<std::string>& args) {
  test::running_program fleet(args, {environment_code("c")});
  std::vector<accepted_device> devices = accept_devices(listener, 1, 10000);
  // An EXPECT and not an ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a result.
  EXPECT_EQ(devices.size(), 1U) << "the device logged in";
  if (!devices.empty()) {
    test::write_all(devices[0].socket.get(), {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B});
    EXPECT_EQ(test::read_exactly(devices[0].socket.get(), 9, 5000).size(), 9U);
  }
  // Closing the link ends the run only if args hold --no-reconnect; otherwise the device would
  // dial the listener again and the program would not finish by itself.
  devices.clear();
  return fleet.finish(10000);
}

// The device is served before the summary turns out to be unwritable, so this is a run that
// failed, with status 1, and not a refused command line, which gives 2.
TEST(rtufleet, a_summary_it_cannot_write_fails_the_run) {
  const test::loopback_listener listener = test::listen_on_loopback();
  const test::program_result result =
      run_one_device(listener, rtufleet_with(listener.port, {"--no-reconnect", "--summary-json",
                                                             "/nonexistent-dir/summary.json"}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "rtufleet: cannot write /nonexistent-dir/summary.json\n");
}

TEST(rtufleet, a_closed_standard_output_is_never_taken_by_a_socket) {
  const test::loopback_listener listener = test::listen_on_loopback();
  std::vector<std::string> args = rtufleet_with(listener.port, {"--no-reconnect", "--trace"});
  // The shell closes descriptor 1 and then replaces itself with rtufleet: $0 is the binary and $@
  // its options. A new descriptor takes the lowest free number, so a socket could become number 1
  // and receive the trace, which --trace makes sure there is.
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"});
  const test::program_result result = run_one_device(listener, args);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(rtufleet, a_failed_write_is_said_and_fails_the_run_while_every_other_output_is_written) {
  struct output_case {
    const char* name;
    bool transcript_full;
    bool stdout_full;
    std::string err;
  };
  // Writing to /dev/full fails with "No space left on device". Each case spoils one output and
  // compares standard error in full, so a second complaint about another output would fail it too.
  const std::vector<output_case> cases = {
      {"the transcript on /dev/full", true, false,
       "rtufleet: cannot write the transcript: No space left on device\n"},
      {"standard output on /dev/full", false, true,
       "rtufleet: cannot write standard output: No space left on device\n"},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::loopback_listener listener = test::listen_on_loopback();
    const test::temporary_file transcript, json;
    std::vector<std::string> args =
        rtufleet_with(listener.port, {"--no-reconnect", "--trace", "--transcript",
                                      c.transcript_full ? "/dev/full" : transcript.path,
                                      "--summary-json", json.path});
    if (c.stdout_full)
      args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
    const test::program_result result = run_one_device(listener, args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, c.err);
    // The outputs that were not spoilt must still be complete. The JSON summary is spoilt in
    // neither case, so it is checked in both.
    if (!c.stdout_full) {
      EXPECT_TRUE(has_line(result.out, "devices: 1 (0 never logged in)")) << result.out;
    }
    if (!c.transcript_full) {
      EXPECT_NE(file_text(transcript.path).find("\"kind\":\"login\""), std::string::npos);
    }
    EXPECT_NE(file_text(json.path).find("\"logins\": 1"), std::string::npos)
        << file_text(json.path);
  }
}

TEST(rtufleet, a_shard_plays_its_devices_and_ends_on_sigterm_with_its_summary) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::temporary_file json;
  // Seven devices in two shards: four and three.
  test::running_program fleet(rtufleet_with(listener.port, {"--devices", "7", "--shard", "1/2",
                                                            "--summary-json", json.path}),
                              {environment_code("c")});
  // Asks for one device more than the shard holds. Shards count from 0, so 1/2 is the second one,
  // with devices 5 to 7; waiting out the 1.5 s for a fourth shows that none of the first shard's
  // devices turn up.
  std::vector<accepted_device> devices = accept_devices(listener, 4, 1500);
  std::set<std::string> logins;
  for (const accepted_device& d : devices) logins.insert(d.login);
  EXPECT_EQ(logins, (std::set<std::string>{"*dev00005#c#parser*", "*dev00006#c#parser*",
                                           "*dev00007#c#parser*"}));
  kill(fleet.pid(), SIGTERM);
  const test::program_result result = fleet.finish(10000);
  // No device received a request, yet none counts as refused: the fleet ended these links itself.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(has_line(result.out, "devices: 3 (0 never logged in)")) << result.out;
  const nlohmann::json summary = nlohmann::json::parse(file_text(json.path));
  EXPECT_EQ(summary["devices"], 3);
  EXPECT_EQ(summary["logins"], 3);

  // Merging adds up the figures, so the same file given twice doubles them: 3 + 3 = 6.
  const test::program_result merged =
      test::run_program({RTUFLEET_BINARY, "merge", json.path, json.path}, 10000);
  EXPECT_EQ(merged.exit_status, 0) << merged.err;
  EXPECT_TRUE(has_line(merged.out, "devices: 6 (0 never logged in)")) << merged.out;
  EXPECT_TRUE(has_line(merged.out, "logins: 6")) << merged.out;
  const test::program_result refused =
      test::run_program({RTUFLEET_BINARY, "merge", json.path, "/nonexistent/summary.json"}, 10000);
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.err,
            "rtufleet merge: /nonexistent/summary.json: cannot open: No such file or directory\n");
}

struct refusal {
  const char* name;
  // Either options for rtufleet_with or, when the first word is /bin/sh, a complete command that
  // is run as it stands.
  std::vector<std::string> args;
  // By default a code is present, so that a case fails for its own reason and not for want of a
  // code. Cases that must run without one pass an empty list.
  std::vector<std::string> environment = {environment_code("c")};
};

TEST(rtufleet, bad_options_stop_before_anything_connects) {
  const test::loopback_listener listener = test::listen_on_loopback();
  const std::string port = std::to_string(listener.port);
  const std::vector<refusal> cases = {
      {"no devices", {"--devices", "0"}},
      {"an id without its number", {"--id", "dev"}},
      {"port 0", {"--port", "0"}},
      {"a source that is no address", {"--source", "nowhere"}},
      {"an IPv4 source for an IPv6 server", {"--host", "::1", "--source", "127.0.0.1"}},
      {"an IPv6 source for a server with no IPv6 address",
       {"--host", "127.0.0.1", "--source", "::1"}},
      {"backoff upside down", {"--reconnect-min-ms", "5000", "--reconnect-max-ms", "100"}},
      {"no code", {}, {}},
      {"the code two ways", {"--auth", "x"}},
      {"a code file that is not there", {"--auth-file", "/nonexistent/codes"}, {}},
      {"a host that does not resolve", {"--host", "no-such-host.invalid"}},
      {"an option it does not know", {"--bogus"}},
      {"a shard past the last", {"--shard", "2/2"}},
      {"--shards outside a job", {"--shards", "2"}},
      {"--server beside --port", {"--server", "127.0.0.1:" + port}},
      {"a server policy there is not", {"--server-policy", "any"}},
      {"a backup that does not resolve",
       {"/bin/sh", "-c", "exec \"$0\" \"$@\"", RTUFLEET_BINARY, "--server", "127.0.0.1:" + port,
        "--server", "no-such-host.invalid:5020"}},
      {"a server without its port",
       {"/bin/sh", "-c", "exec \"$0\" \"$@\"", RTUFLEET_BINARY, "--server", "127.0.0.1"}},
      {"more devices than open files",
       {"/bin/sh", "-c", "ulimit -n 200 && exec \"$0\" \"$@\"", RTUFLEET_BINARY, "--port", port,
        "--devices", "500"}},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = c.args;
    // The --server cases need a command of their own because rtufleet_with always adds --port, and
    // the two together are refused already. The open-files case needs a shell to lower the limit
    // first.
    if (command.empty() || command[0] != "/bin/sh") command = rtufleet_with(listener.port, c.args);
    // Without RTUFLEET_AUTH from the test's own environment.
    unsetenv("RTUFLEET_AUTH");
    const test::program_result result = test::run_program(command, 10000, c.environment);
    EXPECT_EQ(result.exit_status, 2) << result.out << result.err;
    EXPECT_FALSE(result.err.empty());
    EXPECT_EQ(result.out, "");
    // The program has ended by now, so a connection it made would already be waiting in the
    // listener's queue; a timeout of 0 is enough to see it.
    EXPECT_LT(test::accept_within(listener, 0).get(), 0) << "nothing connected";
  }
}

TEST(rtufleet, a_profile_whose_devices_would_not_fit_in_memory_stops_before_anything_connects) {
  const test::loopback_listener listener = test::listen_on_loopback();
  const test::temporary_file profile;
  // 4 MiB of walks a device: a million devices want terabytes.
  std::string text = "[[units]]\nunit = 1\n";
  // Four tables of 65535 values make 262140 values for each device, about 16 bytes apiece at the
  // 4.0 MiB the message reports.
  for (const char* table : {"coils", "discrete_inputs", "holding_registers", "input_registers"}) {
    text += "[[units." + std::string(table) + "]]\naddress = 0\ncount = 65535\nmodel = \"walk\"\n";
  }
  profile.write(text);
  const test::program_result result = test::run_program(
      rtufleet_with(listener.port, {"--profile", profile.path, "--devices", "1000000"}), 10000,
      {environment_code("c")});
  EXPECT_EQ(result.exit_status, 2) << result.err;
  // Finding the text at position 0 means the message begins with it; what comes after "but"
  // depends on the machine. The total is 1000000 times 4 MiB, which is about 3.8 TiB.
  EXPECT_EQ(result.err.rfind("rtufleet: " + profile.path +
                                 ": 1000000 devices would keep 3.8 TiB of values of their own "
                                 "(4.0 MiB each, once read and written), but ",
                             0),
            0U)
      << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_LT(test::accept_within(listener, 0).get(), 0) << "nothing connected";
}

TEST(rtufleet, the_code_appears_in_no_output_and_no_file) {
  const test::loopback_listener listener = test::listen_on_loopback();
  test::temporary_file json;
  const std::string code = "s3cr3t-fleet-code";
  test::running_program fleet(rtufleet_with(
      listener.port, {"--auth", code, "--trace", "--no-reconnect", "--summary-json", json.path}));
  std::vector<accepted_device> devices = accept_devices(listener, 1, 10000);
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0].login, "*dev00001#" + code + "#parser*") << "the wire carries it";
  // Read while the device's link is still open, so the process is alive and its command line is
  // there to be searched. Having seen the login first gives the program time to overwrite its
  // arguments. The NUL bytes between arguments do not stop the search.
  std::string shown = file_text("/proc/" + std::to_string(fleet.pid()) + "/cmdline");
  EXPECT_EQ(shown.find(code), std::string::npos) << "overwritten in the process list";
  test::write_all(devices[0].socket.get(), read_two_holding_registers);
  EXPECT_EQ(test::read_exactly(devices[0].socket.get(), 9, 5000).size(), 9U);
  devices.clear();
  const test::program_result result = fleet.finish(10000);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.err.find("warning"), std::string::npos) << "--auth is warned about";
  for (const std::string* text : {&result.out, &result.err}) {
    EXPECT_EQ(text->find(code), std::string::npos) << *text;
  }
  EXPECT_NE(result.out.find("dev00001 login data: *dev00001#<redacted>#parser*\n"),
            std::string::npos);
  const std::string summary = file_text(json.path);
  // Checked first, because a missing file reads as empty and would pass the search below without
  // proving anything.
  EXPECT_FALSE(summary.empty());
  EXPECT_EQ(summary.find(code), std::string::npos);
}

}  // namespace
}  // namespace rtusim

namespace rtusim {
namespace {

// The resident memory of a process in KiB, as /proc shows it; -1 once it has gone.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line looks like "VmRSS:   1234 kB". Dropping the six characters of the label leaves the
    // number, and stol skips the blanks before it and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Twenty devices get reads of 125 registers as fast as their sockets take them from a server that
// reads no answer; the twenty-first is polled as usual. Each flooded device answers up to its
// bound and stops reading, so the fleet stays small, the polled device keeps answering, and the
// run ends on time.
TEST(rtufleet, a_server_that_never_reads_costs_a_bound_per_device_and_stalls_nobody) {
  constexpr std::size_t device_count = 21;
  const test::loopback_listener listener = test::listen_on_loopback(64);
  const auto started = clock_type::now();
  // A single thread serves all the devices, so one blocked write to a flooded link would hold up
  // the polled device as well.
  test::running_program fleet(
      rtufleet_with(listener.port, {"--devices", std::to_string(device_count), "--threads", "1",
                                    "--connect-rate", "0", "--no-reconnect", "--duration", "4"}),
      {environment_code("c")});
  std::vector<accepted_device> devices = accept_devices(listener, device_count, 10000);
  ASSERT_EQ(devices.size(), device_count);
  bytes flood;
  // 0x7D is 125 registers, so 8 bytes of request call for 255 bytes of answer. The flood below
  // holds 1024 such requests and asks for about 255 KiB each time it is sent.
  const bytes read_125 = test::with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x7D});
  while (flood.size() < 8192) flood.insert(flood.end(), read_125.begin(), read_125.end());

  long most_kib = 0;
  int polls = 0;
  const int honest = devices[0].socket.get();
  // Stops well before the 4 s of --duration, so the fleet is still running each time its memory is
  // sampled.
  while (clock_type::now() < started + std::chrono::milliseconds(2500)) {
    for (std::size_t k = 1; k < devices.size(); ++k) {
      // Whole requests only, as long as the socket takes them.
      while (::send(devices[k].socket.get(), flood.data(), flood.size(),
                    MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(flood.size())) {
      }
    }
    // The first device is polled between the floods, and each answer has 3 s to arrive; a fleet
    // held up by the other twenty would fail here.
    test::write_all(honest, read_two_holding_registers);
    ASSERT_EQ(test::read_exactly(honest, 9, 3000).size(), 9U) << "poll " << polls;
    ++polls;
    most_kib = std::max(most_kib, resident_kib(fleet.pid()));
  }
  const test::program_result result = fleet.finish(10000);
  EXPECT_LT(clock_type::now() - started, std::chrono::seconds(7)) << "--duration 4 on time";
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  // Each poll is answered within its 3 s above; a few of them at the least, however loaded the
  // machine is (the sanitizer build on two cores).
  EXPECT_GT(polls, 3);
  // Shows that the memory was really read at least once; otherwise the upper bound below would
  // hold without meaning anything.
  EXPECT_GT(most_kib, 0);
#ifndef RTUSIM_SANITIZED
  // The bound and what one read may hold, for each of the twenty, and the program around them.
  // The sanitizers' shadow memory and quarantine make resident memory say nothing of that.
  EXPECT_LT(most_kib, 40 * 1024) << "at most";
#endif
}

// An rtupoll that refuses the code closes each login: each device dials ever more slowly, and the
// run fails, saying how many were refused; so does the merge of its summaries.
TEST(rtufleet, a_server_that_refuses_the_code_is_dialled_ever_more_slowly_and_fails_the_run) {
  test::rtupoll_run server({"--quiet"}, {"RTUPOLL_AUTH=right"});
  ASSERT_NE(server.port, "0");
  test::temporary_file json;
  test::running_program fleet(
      rtufleet_with(static_cast<std::uint16_t>(std::stoi(server.port)),
                    {"--devices", "3", "--connect-rate", "0", "--duration", "3", "--seed", "1",
                     "--reconnect-min-ms", "100", "--summary-json", json.path}),
      {environment_code("wrong")});
  const test::program_result result = fleet.finish(10000);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  const nlohmann::json summary = nlohmann::json::parse(file_text(json.path));
  const int logins = summary["logins"];
  // A backoff that started again at each login would dial some sixty times a device.
  EXPECT_GE(logins, 3);
  // A wait drawn evenly from 0-100 ms averages 50 ms, which is where sixty logins in 3 s come
  // from. Ten for each device lies far below that, so the test fails if a login that is refused
  // resets the backoff.
  EXPECT_LE(logins, 3 * 10) << result.out;
  EXPECT_EQ(summary["refused_devices"], 3);
  EXPECT_GE(summary["refused_logins"], logins - 3) << "all but a last one cut by the run's end";
  std::ostringstream line;
  // The number of refused logins depends on timing, so the expected line is built from the JSON
  // summary, which also checks that the two reports agree.
  line << "refused: 3 devices (" << summary["refused_logins"]
       << " logins ended before a request or 2 s online)";
  EXPECT_TRUE(has_line(result.out, line.str())) << result.out;

  const test::program_result merged =
      test::run_program({RTUFLEET_BINARY, "merge", json.path, json.path}, 10000);
  // The merge takes over the verdict of its inputs: it succeeds as a merge but exits with 1
  // because devices were refused, 3 in each copy and so 6 in all.
  EXPECT_EQ(merged.exit_status, 1) << merged.err;
  EXPECT_NE(merged.out.find("\nrefused: 6 devices ("), std::string::npos) << merged.out;
}

}  // namespace
}  // namespace rtusim
