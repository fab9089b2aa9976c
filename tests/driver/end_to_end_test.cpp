/*
 * Runs the real rtusim binary against a loopback listener and compares what the server receives
 * with what the program prints and how it exits. The first test covers a whole run with answered
 * and unanswered requests. The others start the program through a shell that closes or redirects a
 * standard stream, to show that the trace stays off the connection and that a failed trace changes
 * only the exit status and the error text. In each run that logs in, the server end is closed
 * before the program's result is collected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/crc16.h"
#include "modbus/hex.h"
#include "support/frames.h"
#include "support/link_end.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtusim_session.h"

namespace rtusim {
namespace {

using test::bytes;
using test::hex;

TEST(rtusim_end_to_end, console_and_wire_agree_over_a_whole_run) {
  test::rtusim_session session;
  ASSERT_EQ(session.login, "*dev1#code#parser*");

  const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  // Carries zeros where the CRC belongs and is still answered. Ten coils fit in two data bytes, so
  // the answer has 3 + 2 + 2 = 7 bytes.
  const bytes coils{0x05, 0x01, 0x00, 0x13, 0x00, 0x0A, 0x00, 0x00};
  const bytes write{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};
  bytes stream = read_two_holding_registers;
  stream.insert(stream.end(), write.begin(), write.end());
  stream.insert(stream.end(), coils.begin(), coils.end());
  test::write_all(session.server.get(), stream);

  const bytes first = test::read_exactly(session.server.get(), 9, 10000);
  const bytes second = test::read_exactly(session.server.get(), 7, 10000);
  ASSERT_EQ(first.size(), 9U);
  ASSERT_EQ(second.size(), 7U);
  EXPECT_EQ(modbus::crc16_modbus(first.data(), first.size()), 0);
  EXPECT_EQ(modbus::crc16_modbus(second.data(), second.size()), 0);
  EXPECT_EQ(bytes(second.begin(), second.begin() + 3), (bytes{0x05, 0x01, 0x02}));
  session.server.reset();

  const test::program_result result = session.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0);
  // The login line hides the code that went over the wire in clear, and the write request appears
  // as an error with no response after it.
  const std::string expected =
      "login data: *dev1#<redacted>#parser*\n"
      "cmd:" +
      hex(read_two_holding_registers) + "\nresp:" + hex(first) +
      "\n\n"
      "error cmd:" +
      hex(write) +
      "\n"
      "cmd:" +
      hex(coils) + "\nresp:" + hex(second) + "\n\n" + test::closed_link_end;
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

// rtusim run by a shell that first applies the redirection, logged in to a loopback listener.
struct redirected_rtusim {
  // The order of these members matters: the program's arguments need the listener's port, and a
  // connection can be accepted only once the program has been started.
  test::loopback_listener listener = test::listen_on_loopback();
  test::running_program program;
  test::owned_socket server;

  // The shell takes the binary as $0 and the options as "$@"; exec then replaces the shell, so the
  // exit status collected is rtusim's own.
  explicit redirected_rtusim(const std::string& redirection)
      : program({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, RTUSIM_BINARY, "-i",
                 "127.0.0.1", "-p", std::to_string(listener.port), "-d", "dev1", "-a", "code", "-n",
                 "parser"}),
        server(test::accept_within(listener, 10000)) {}

  // The bytes that come back for one request, which are all the server gets: no trace among them.
  bytes answer_to(const bytes& request) const {
    test::write_all(server.get(), request);
    // Nine bytes fit only a read of two registers: three of header, four of data and two of CRC.
    const bytes answer = test::read_exactly(server.get(), 9, 10000);
    EXPECT_TRUE(test::stays_silent(server.get(), 200)) << "more than the answer came";
    return answer;
  }
};

const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};

// A new descriptor takes the lowest free number, so with a standard stream closed the socket could
// become descriptor 0, 1 or 2, and text meant for the console would reach the server.
TEST(rtusim_end_to_end, a_closed_standard_stream_never_carries_text_to_the_server) {
  struct closed_case {
    const char* name;
    const char* redirection;
    bool trace_captured;
  };
  for (const closed_case& c :
       {closed_case{"standard input", "<&-", true}, closed_case{"standard output", ">&-", false},
        closed_case{"standard error", "2>&-", true}}) {
    SCOPED_TRACE(c.name);
    redirected_rtusim rtusim(c.redirection);
    // The login is 18 characters long; taking exactly those leaves any stray text to show up in
    // the checks on the answer.
    const bytes login = test::read_exactly(rtusim.server.get(), 18, 10000);
    EXPECT_EQ(std::string(login.begin(), login.end()), "*dev1#code#parser*");
    const bytes answer = rtusim.answer_to(read_two_holding_registers);
    ASSERT_EQ(answer.size(), 9U);
    EXPECT_EQ(bytes(answer.begin(), answer.begin() + 3), (bytes{0x01, 0x03, 0x04}));
    EXPECT_EQ(modbus::crc16_modbus(answer.data(), answer.size()), 0);
    rtusim.server.reset();

    const test::program_result result = rtusim.program.finish(10000);
    EXPECT_EQ(result.exit_status, 0);
    const std::string trace =
        "login data: *dev1#<redacted>#parser*\ncmd:" + hex(read_two_holding_registers) +
        "\nresp:" + hex(answer) + "\n\n" + test::closed_link_end;
    EXPECT_EQ(result.out, c.trace_captured ? trace : "");
    EXPECT_EQ(result.err, "");
  }
}

// Every write to /dev/full fails with "no space left", so three traced requests give three chances
// to repeat the message.
TEST(rtusim_end_to_end, a_trace_it_cannot_write_is_said_once_and_fails_the_run) {
  redirected_rtusim rtusim(">/dev/full");
  test::read_exactly(rtusim.server.get(), 18, 10000);
  for (int request = 0; request < 3; ++request) {
    const bytes answer = rtusim.answer_to(read_two_holding_registers);
    EXPECT_EQ(modbus::crc16_modbus(answer.data(), answer.size()), 0) << "the device still answers";
  }
  rtusim.server.reset();
  const test::program_result result = rtusim.program.finish(10000);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "rtusim: cannot write standard output: No space left on device\n");

  const std::uint16_t closed_port = test::listen_on_loopback().port;  // no one listens there now
  // Here the connection is refused while output is also unwritable; status 255 must win over the 1
  // that a failed trace gives.
  const test::program_result refused = test::run_program(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", RTUSIM_BINARY, "-i", "127.0.0.1", "-p",
       std::to_string(closed_port), "-d", "d", "-a", "c", "-n", "p"},
      10000);
  EXPECT_EQ(refused.exit_status, 255) << "an early end keeps its own status";
}

}  // namespace
}  // namespace rtusim
