/*
 * Runs the real rtusim program as a child process and checks what its command line makes it print,
 * return and send. Wrong usage and failed connections run to their end and are judged by exit
 * status and output. The login tests play the server instead: they start the program, accept its
 * connection on a loopback listener, read the login bytes, and close the link before collecting
 * the result. The listener's port is known only at run time, so it is put into the arguments just
 * before each start.
 */
#include "driver/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/link_end.h"
#include "support/loopback.h"
#include "support/process.h"

namespace rtusim {
namespace {

// RTUSIM_BINARY has to be a string literal, since it is joined with its neighbours at compile
// time. The usage is expected to show the same path that rtusim_with passes as argument zero.
const std::string usage_text = "Usage:" RTUSIM_BINARY
                               " [options]\n"
                               "-i tcp server ip\n"
                               "-p tcp server port\n"
                               "-d product id\n"
                               "-a authentication code\n"
                               "-n name of parser\n";

std::vector<std::string> rtusim_with(std::vector<std::string> args) {
  args.insert(args.begin(), RTUSIM_BINARY);
  return args;
}

// A process status keeps only the low eight bits, so a return of -1 reaches the parent as 255.
constexpr int exit_status_minus_one = 255;

struct usage_case {
  const char* name;
  std::vector<std::string> args;
  std::string diagnostics;
  std::vector<std::string> environment = {};
};

TEST(rtusim_command_line, usage_errors_print_the_usage_and_connect_nowhere) {
  // The port belongs to a live listener, so a run that went on to connect despite the bad usage
  // would succeed and be noticed below.
  const test::loopback_listener listener = test::listen_on_loopback();
  const std::string port = std::to_string(listener.port);
  const std::string program = RTUSIM_BINARY;
  // Only a bad option or a missing argument adds a line on standard error. In the last case the
  // variable makes option reading stop at the first operand, "word", so the options after it do
  // not count.
  const std::vector<usage_case> cases = {
      {"no options", {}, ""},
      {"one option missing", {"-i", "127.0.0.1", "-p", port, "-d", "D", "-a", "A"}, ""},
      {"invalid option",
       {"-x", "-i", "127.0.0.1", "-p", port, "-d", "D", "-a", "A", "-n", "N"},
       program + ": invalid option -- x\n"},
      {"argument missing at the end",
       {"-p", port, "-d", "D", "-a", "A", "-n", "N", "-i"},
       program + ": option requires an argument -- i\n"},
      {"POSIXLY_CORRECT stops at an operand",
       {"word", "-i", "127.0.0.1", "-p", port, "-d", "D", "-a", "A", "-n", "N"},
       "",
       {"POSIXLY_CORRECT=1"}},
  };
  for (const usage_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::program_result result =
        test::run_program(rtusim_with(c.args), 10000, c.environment);
    EXPECT_EQ(result.exit_status, exit_status_minus_one);
    EXPECT_EQ(result.out, usage_text);
    EXPECT_EQ(result.err, c.diagnostics);
    // The program has ended by now, so a connection it made would already be queued and no wait is
    // needed.
    EXPECT_LT(test::accept_within(listener, 0).get(), 0) << "no connection attempted";
  }
}

TEST(rtusim_command_line, connection_failures_show_host_and_port_as_typed) {
  // The inner block gives up the listener, which leaves a port number that was just in use and has
  // no listener any more.
  std::uint16_t closed_port = 0;
  {
    const test::loopback_listener listener = test::listen_on_loopback();
    closed_port = listener.port;
  }
  const std::string closed = std::to_string(closed_port);
  struct failure {
    std::string host, port;
  };
  // With a closed port of 40000, the second case passes " +40000x" and expects exactly that text
  // in the message; a port printed back from a parsed number would not match.
  for (const failure& f : {failure{"127.0.0.1", closed}, failure{"127.0.0.1", " +" + closed + "x"},
                           failure{"127.0.0.1", "http"}, failure{"255.255.255.255", "80"}}) {
    SCOPED_TRACE(f.host + "," + f.port);
    const test::program_result result = test::run_program(
        rtusim_with({"-i", f.host, "-p", f.port, "-d", "D", "-a", "A", "-n", "N"}), 15000);
    EXPECT_EQ(result.exit_status, exit_status_minus_one);
    EXPECT_EQ(result.out, "connect server(" + f.host + "," + f.port + ") failed\n");
    EXPECT_EQ(result.err, "");
  }
}

struct login_case {
  const char* name;
  std::vector<std::string> args;  // PORT stands for the listener's port
  std::string wire;
  std::string shown;
};

TEST(rtusim_login, sends_the_exact_login_text_and_shows_it_without_the_code) {
  // Three values of 300 characters make a login of 904 bytes: 900 plus two stars and two hashes.
  const std::string long_value(300, 'v');
  const std::vector<login_case> cases = {
      {"separate values",
       {"-i", "127.0.0.1", "-p", "PORT", "-d", "dev1", "-a", "s3cret", "-n", "parser"},
       "*dev1#s3cret#parser*",
       "*dev1#<redacted>#parser*"},
      {"attached values in another order",
       {"-nparser", "-as3cret", "-ddev1", "-pPORT", "-i127.0.0.1"},
       "*dev1#s3cret#parser*",
       "*dev1#<redacted>#parser*"},
      {"empty product id and the last of a repeated option",
       {"-i", "127.0.0.1", "-p", "PORT", "-d", "", "-a", "x", "-a", "y", "-n", "p"},
       "*#y#p*",
       "*#<redacted>#p*"},
      {"empty code stays empty",
       {"-i", "127.0.0.1", "-p", "PORT", "-d", "d", "-a", "", "-n", "p"},
       "*d##p*",
       "*d##p*"},
      {"values far past 127 characters",
       {"-i", "127.0.0.1", "-p", "PORT", "-d", long_value, "-a", long_value, "-n", long_value},
       "*" + long_value + "#" + long_value + "#" + long_value + "*",
       "*" + long_value + "#<redacted>#" + long_value + "*"},
  };
  for (const login_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::loopback_listener listener = test::listen_on_loopback();
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      // Works for attached values too: in "-pPORT" the word is found at 2, so port 40000 gives
      // "-p40000".
      if (const auto at = arg.find("PORT"); at != std::string::npos) {
        arg.replace(at, 4, std::to_string(listener.port));
      }
    }
    test::running_program rtusim(rtusim_with(args));
    test::owned_socket server = test::accept_within(listener, 10000);
    ASSERT_GE(server.get(), 0);
    const auto login = test::read_exactly(server.get(), c.wire.size(), 10000);
    EXPECT_EQ(std::string(login.begin(), login.end()), c.wire);
    EXPECT_TRUE(test::stays_silent(server.get(), 50)) << "no terminator or line end follows";
    // Closing the server's end is what lets the run finish, so it comes before the wait for its
    // exit.
    server.reset();

    const test::program_result result = rtusim.finish(10000);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "login data: " + c.shown + "\n" + test::closed_link_end);
    EXPECT_EQ(result.out.find("s3cret"), std::string::npos) << "the code is never shown";
  }
}

// Linux shows the arguments here, each ended by a null byte. The process must still be running, as
// an exited one has none left to show.
std::string command_line_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(rtusim_login, codes_leave_the_process_list_once_the_options_are_read) {
  const test::loopback_listener listener = test::listen_on_loopback();
  // Every code given is hidden, a separate one and an attached one; the last one counts.
  test::running_program rtusim(
      rtusim_with({"-i", "127.0.0.1", "-p", std::to_string(listener.port), "-a", "first-s3cret",
                   "-d", "dev1", "-as3cret-last", "-n", "parser"}));
  test::owned_socket server = test::accept_within(listener, 10000);
  ASSERT_GE(server.get(), 0);
  const std::string wire = "*dev1#s3cret-last#parser*";
  const auto login = test::read_exactly(server.get(), wire.size(), 10000);
  EXPECT_EQ(std::string(login.begin(), login.end()), wire) << "the wire carries the real code";

  // The login is sent after the options are read, so the process list has changed by now.
  std::string shown = command_line_of(rtusim.pid());
  std::replace(shown.begin(), shown.end(), '\0', ' ');
  // Each mask is as long as its code: 12 letters for "first-s3cret", 11 for "s3cret-last". The
  // final space is the last argument's null byte.
  EXPECT_EQ(shown, std::string(RTUSIM_BINARY) + " -i 127.0.0.1 -p " +
                       std::to_string(listener.port) +
                       " -a xxxxxxxxxxxx -d dev1 -axxxxxxxxxxx -n parser ");
  server.reset();
  EXPECT_EQ(rtusim.finish(10000).exit_status, 0);
}

}  // namespace
}  // namespace rtusim
