/*
 * Runs rtusim's own entry point inside the test process, where fail_next can reach its platform
 * calls, and checks status, output and what the server receives. run_rtusim_against does the run
 * and returns only when it is over. Two tests therefore look at the server's side afterwards, from
 * the connection still queued on the listener. The test that has to answer the login runs rtusim
 * on a second thread and talks to it meanwhile.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "driver/startup.h"
#include "link/login.h"
#include "platform/failing.h"
#include "support/argv.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"

namespace rtusim {
namespace {

using platform::failing_call;

// rtusim in this process, against a listener the test holds, with its standard output captured.
struct rtusim_run {
  // Differs from the -1, 0 and 1 that the tests expect, so a run that never finished cannot pass
  // for one.
  int status = -2;
  std::string out;
  std::string err;
};

rtusim_run run_rtusim_against(const test::loopback_listener& listener) {
  const std::string port = std::to_string(listener.port);
  // Eleven arguments with the program name, the count given to run_rtusim below; a change here
  // must change it too.
  char** argv = test::make_argv(
      {"rtusim", "-i", "127.0.0.1", "-p", port, "-d", "D", "-a", "s3cret", "-n", "N"});
  const test::stream_capture out(stdout);
  const test::stream_capture err(stderr);
  rtusim_run run;
  run.status = run_rtusim(11, argv);
  run.out = out.text();
  run.err = err.text();
  return run;
}

const std::string login = "*D#s3cret#N*";

std::string login_shown() {
  return "login data: " + link::redacted_login_text("D", "s3cret", "N") + "\n";
}

// One platform call made to fail with an errno value, and what the run then returns, prints and
// sends.
struct start_failure {
  const char* name;
  failing_call call;
  int error;
  int status;
  std::string out;   // PORT stands for the listener's port
  bool connects;     // whether the server sees a connection
  std::string wire;  // what the server receives before the link closes
};

TEST(rtusim_failures, each_failure_up_to_the_first_receive_has_its_message_and_status) {
  // Failures up to sending the login give -1; a failed receive comes after it and gives 0. The
  // numbers in the messages are Linux errno values, such as 104 for ECONNRESET, and no line end
  // follows them.
  const std::vector<start_failure> cases = {
      {"no socket", failing_call::open_socket, EMFILE, -1,
       "connect server(127.0.0.1,PORT) failed\n", false, ""},
      {"connect refused", failing_call::connect, ECONNREFUSED, -1,
       "connect server(127.0.0.1,PORT) failed\n", false, ""},
      {"login not sent", failing_call::send, EPIPE, -1, "send login data failed\n", true, ""},
      {"receive reset", failing_call::receive, ECONNRESET, 0,
       login_shown() + "receive data from server failed, ret = -1, err = 104", true, login},
      {"receive timed out by the system", failing_call::receive, ETIMEDOUT, 0,
       login_shown() + "receive data from server failed, ret = -1, err = 110", true, login},
      {"receive from an unreachable host", failing_call::receive, EHOSTUNREACH, 0,
       login_shown() + "receive data from server failed, ret = -1, err = 113", true, login},
  };
  for (const start_failure& c : cases) {
    SCOPED_TRACE(c.name);
    const test::loopback_listener listener = test::listen_on_loopback();
    platform::fail_next(c.call, c.error);
    const rtusim_run run = run_rtusim_against(listener);
    platform::fail_none();
    std::string expected = c.out;
    if (const auto at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(listener.port));
    }
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, expected);
    // The system completes a connection before it is accepted, so it is still queued here with the
    // bytes sent on it, though the run is over.
    const test::owned_socket server = test::accept_within(listener, 0);
    ASSERT_EQ(server.get() >= 0, c.connects);
    if (c.connects) {
      EXPECT_EQ(test::read_until_closed(server.get(), 5000), test::bytes_of(c.wire));
    }
  }
}

TEST(rtusim_failures, an_answer_that_cannot_be_sent_ends_the_run_at_once_and_silently) {
  const test::loopback_listener listener = test::listen_on_loopback();
  rtusim_run run;
  std::thread rtusim([&] { run = run_rtusim_against(listener); });
  const test::owned_socket server = test::accept_within(listener, 5000);
  ASSERT_GE(server.get(), 0);
  // Once the login has arrived its send is done, so the failure armed next falls on the answer. It
  // must be armed before the request is written, or the answer could go out first.
  EXPECT_EQ(test::read_exactly(server.get(), login.size(), 5000), test::bytes_of(login));
  platform::fail_next(failing_call::send, EPIPE);
  // Unit 1, function 3, two registers from address 0, then the CRC.
  test::write_all(server.get(), {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B});
  EXPECT_EQ(test::read_until_closed(server.get(), 5000), test::bytes{}) << "no answer, then closed";
  rtusim.join();
  platform::fail_none();
  EXPECT_EQ(run.status, 0);
  // The answer's trace comes before its send, and nothing follows the failed send.
  const std::string traced = login_shown() + "cmd:010300000002c40b\nresp:";
  // The answer has 9 bytes: unit, function, byte count 4, four data bytes and two of CRC. That is
  // 18 hex digits, and two line ends follow. The data is left unchecked.
  ASSERT_EQ(run.out.size(), traced.size() + 2 * 9 + 2) << run.out;
  EXPECT_EQ(run.out.substr(0, traced.size()), traced);
  EXPECT_EQ(run.out.substr(traced.size(), 6), "010304");
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "\n\n");
}

TEST(rtusim_failures, a_lost_trace_is_said_once_and_ends_the_run_with_status_one) {
  const test::loopback_listener listener = test::listen_on_loopback();
  // The login's line is lost; the run goes on, and ends at the reset, tracing it.
  platform::fail_next(failing_call::write, ENOSPC);
  // Both failures wait at once, each for its own kind of call. Without the reset the run would
  // wait for a server that this same thread plays only later.
  platform::fail_next(failing_call::receive, ECONNRESET);
  const rtusim_run run = run_rtusim_against(listener);
  platform::fail_none();
  // The same reset gives status 0 when the trace is whole, so the 1 comes from the lost line.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "receive data from server failed, ret = -1, err = 104");
  EXPECT_EQ(run.err, "rtusim: cannot write standard output: No space left on device\n");
  const test::owned_socket server = test::accept_within(listener, 0);
  ASSERT_GE(server.get(), 0);
  EXPECT_EQ(test::read_until_closed(server.get(), 5000), test::bytes_of(login));
}

}  // namespace
}  // namespace rtusim
