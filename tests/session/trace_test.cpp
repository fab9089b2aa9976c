/*
 * Checks, word for word, the texts that a device prints. A trace step holds ranges of bytes kept
 * in a session_output, not the bytes themselves, so print_trace needs that same output to turn the
 * step into text. The texts about connecting and logging in are built from plain strings without
 * an output.
 */
#include "session/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console.h"
#include "support/frames.h"

namespace rtusim::session {
namespace {

using test::bytes;

TEST(trace, every_text_a_device_prints) {
  session_output out;
  const byte_range request = out.keep(bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A});
  const byte_range answer = out.keep(bytes{0x01, 0x03, 0x02, 0x00, 0x2A, 0x38, 0x5B});
  const byte_range star_beat = out.keep(bytes{'*', '#', '#', '*'});
  // 0x20 alone would be a printable space, but 0xFE is not text, and one such byte puts the whole
  // beat into hexadecimal.
  const byte_range binary_beat = out.keep(bytes{0xFE, 0x20});
  const byte_range held = out.keep(bytes{0x01, 0x03, 0x00});
  struct trace_case {
    const char* name;
    trace_step step;
    std::string text;
  };
  // The step's last number depends on its kind: the error number for a failed receive, the seconds
  // of silence for no data.
  const std::vector<trace_case> cases = {
      {"answer",
       {trace_kind::answer, request, answer},
       "cmd:010300000001840a\nresp:010302002a385b\n\n"},
      {"error command", {trace_kind::error_command, request, {}}, "error cmd:010300000001840a\n"},
      {"text heartbeat", {trace_kind::heartbeat, star_beat, {}}, "heartbeat: *##*\n"},
      {"binary heartbeat", {trace_kind::heartbeat, binary_beat, {}}, "heartbeat: fe20\n"},
      {"incomplete request",
       {trace_kind::incomplete_request, held, {}},
       "incomplete request:010300\n"},
      {"closed", {trace_kind::closed, {}, {}}, "connection closed by server.\n"},
      {"receive failed, without a line end",
       {trace_kind::receive_failed, {}, {}, 104},
       "receive data from server failed, ret = -1, err = 104"},
      {"no data", {trace_kind::no_data, {}, {}, 90}, "no data for 90 s: restarting the link\n"},
  };
  for (const trace_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::kept_console console;
    print_trace(out, c.step, console);
    EXPECT_EQ(console.prints(), std::vector<std::string>{c.text}) << "in one print";
  }
}

TEST(trace, the_texts_of_the_connect_and_the_login) {
  EXPECT_EQ(connect_failed_text("127.0.0.1", "9"), "connect server(127.0.0.1,9) failed\n");
  EXPECT_EQ(login_failed_text(), "send login data failed\n");
  EXPECT_EQ(login_sent_text("*1#<redacted>#p*"), "login data: *1#<redacted>#p*\n");
}

}  // namespace
}  // namespace rtusim::session
