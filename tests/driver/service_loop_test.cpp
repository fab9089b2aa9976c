/*
 * Runs the service loop in a thread over a real loopback connection while the test acts as the
 * server, and checks the bytes on the wire, the console text and the returned status. A test
 * normally calls start, writes requests, reads responses, closes or resets its end and then calls
 * finish, which joins the thread. Some tests leave the closing and joining to TearDown. Console
 * text is compared either after the join or after reading a response, whose trace is printed
 * before it is sent.
 */
#include "driver/service_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "modbus/crc16.h"
#include "session/answer_source.h"
#include "support/console.h"
#include "support/frames.h"
#include "support/link_end.h"
#include "support/loopback.h"

namespace rtusim {
namespace {

using test::bytes;
using test::hex;

const bytes read_two_holding_registers{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};

// The service loop on one end of a loopback connection; the test plays the server on the other.
class service_loop_test : public testing::Test {
 protected:
  void start(int receive_timeout_ms) {
    // The loop stops the socket layer at its end, as rtusim's start-up started it.
    platform::start_socket_layer();
    // Set before the loop starts, since this timeout decides when a silent link gets a heartbeat
    // or a partial request ends the run.
    test::set_receive_timeout(link_.client.get(), receive_timeout_ms);
    // release gives the client socket to the loop, so link_ no longer closes it. The last argument
    // seeds the answers; the test of a failed send uses the same 1 to work out the expected one.
    loop_ = std::thread([this, socket = link_.client.release()] {
      status_ = run_service_loop(socket, console_, 1);
    });
  }

  // The join comes first because the thread writes status_ without a lock; reading it earlier
  // would be a data race.
  int finish() {
    loop_.join();
    return status_;
  }

  // Closing the server end makes a loop that is still running return. Without that the join could
  // wait forever, and without the join the destruction of a joinable thread would terminate the
  // test program.
  void TearDown() override {
    link_.server.reset();
    if (loop_.joinable()) loop_.join();
  }

  int server() const { return link_.server.get(); }

  // Reads one response whose length the request implies, and checks its frame.
  bytes read_response(std::size_t length) {
    bytes response = test::read_exactly(server(), length, 5000);
    EXPECT_EQ(response.size(), length);
    if (response.size() == length) {
      EXPECT_EQ(modbus::crc16_modbus(response.data(), response.size()), 0);
    }
    return response;
  }

  test::kept_console console_;
  test::connection_pair link_ = test::connect_pair();
  std::thread loop_;
  // Differs from the 0 the tests expect, so a status that was never stored cannot pass for
  // success.
  int status_ = -2;
};

TEST_F(service_loop_test, answers_and_ends_when_the_server_closes) {
  start(5000);
  test::write_all(server(), read_two_holding_registers);
  const bytes response = read_response(9);
  ASSERT_EQ(response.size(), 9U);
  EXPECT_EQ(bytes(response.begin(), response.begin() + 3), (bytes{0x01, 0x03, 0x04}));
  link_.server.reset();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(console_.text(),
            "cmd:010300000002c40b\nresp:" + hex(response) + "\n\n" + test::closed_link_end);
}

TEST_F(service_loop_test, a_reset_shows_its_error_number) {
  start(5000);
  test::write_all(server(), read_two_holding_registers);
  const bytes response = read_response(9);
  test::reset_connection(link_.server);
  EXPECT_EQ(finish(), 0);
  const std::string answered = "cmd:010300000002c40b\nresp:" + hex(response) + "\n\n";
  const std::string text = console_.text();
  if (test::under_wine() && text == answered + test::closed_link_end) {
    // On a loaded machine the loop may not be back in its receive when the reset comes.
    GTEST_SKIP() << "Wine reports a reset that came before the receive as an orderly close";
  }
  // The number differs between platforms, so it comes from the support code and not from a
  // literal.
  EXPECT_EQ(text, answered + "receive data from server failed, ret = -1, err = " +
                      std::to_string(test::connection_reset_error));
}

TEST_F(service_loop_test, unanswerable_requests_are_traced_and_not_answered) {
  start(5000);
  // In turn: a write of one coil, a read of zero registers, a write of several registers and a
  // request with function 0x11. Each has its own length, so the loop must find the right frame end
  // in each to stay in step.
  const std::vector<bytes> unanswerable = {
      {0x01, 0x05, 0x00, 0x10, 0xFF, 0x00, 0x8D, 0xFF},
      {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x45, 0xCA},
      test::with_crc({0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}),
      test::with_crc({0x01, 0x11})};
  std::string expected;
  for (const bytes& request : unanswerable) {
    test::write_all(server(), request);
    expected += "error cmd:" + hex(request) + "\n";
  }
  EXPECT_TRUE(test::stays_silent(server(), 100));
  // Reading the answer to a good request also shows that the loop has dealt with the earlier ones,
  // so the console can be compared while the loop still runs.
  test::write_all(server(), read_two_holding_registers);
  const bytes response = read_response(9);
  EXPECT_EQ(console_.text(), expected + "cmd:010300000002c40b\nresp:" + hex(response) + "\n\n")
      << "the loop goes on after them";
}

TEST_F(service_loop_test, requests_arriving_together_are_answered_in_order) {
  start(5000);
  const bytes both{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B,
                   0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0x31, 0xF9};
  const bytes first(both.begin(), both.begin() + 8);
  const bytes second(both.begin() + 8, both.end());
  // One write carries both requests, so a single receive may return all 16 bytes and the loop must
  // split them itself.
  test::write_all(server(), both);
  const bytes response1 = read_response(9);
  const bytes response2 = read_response(7);
  ASSERT_EQ(response1.size(), 9U);
  ASSERT_EQ(response2.size(), 7U);
  EXPECT_EQ(response1[0], 0x01);
  EXPECT_EQ(response2[0], 0x02);
  EXPECT_EQ(console_.text(), "cmd:" + hex(first) + "\nresp:" + hex(response1) +
                                 "\n\ncmd:" + hex(second) + "\nresp:" + hex(response2) + "\n\n");
}

TEST_F(service_loop_test, largest_register_response_arrives_whole) {
  start(5000);
  test::write_all(server(), {0x01, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  // 65535 registers take 131070 data bytes, and three header and two CRC bytes make 131075.
  const bytes response = read_response(131075);
  ASSERT_EQ(response.size(), 131075U);
  // The count field has one byte, so 131070, or 0x1FFFE, keeps only its low byte, 0xFE.
  EXPECT_EQ(response[2], 0xFE);
  EXPECT_TRUE(test::stays_silent(server(), 50)) << "nothing beyond the frame";
  link_.server.reset();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(console_.text(),
            "cmd:01030000ffff0000\nresp:" + hex(response) + "\n\n" + test::closed_link_end);
}

TEST_F(service_loop_test, an_answer_that_cannot_be_sent_ends_the_run_without_a_message) {
  // Two reads whose answers are too large to wait for the end of the receive, and a server gone
  // before the loop reads them: the first answer's send fails, and the second is not answered.
  const bytes largest{0x01, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  bytes both = largest;
  both.insert(both.end(), largest.begin(), largest.end());
  test::write_all(server(), both);
  test::reset_connection(link_.server);
  // Started only now, so that the requests and the reset are both in place before the loop's first
  // receive.
  start(5000);
  EXPECT_EQ(finish(), 0);
  session::random_pairs answers(1);
  // The first answer is in the trace although its send failed, because tracing comes first; no
  // closing message follows.
  EXPECT_EQ(console_.text(),
            "cmd:" + hex(largest) + "\nresp:" + hex(answers.answer(largest, {})) + "\n\n");
}

TEST_F(service_loop_test, heartbeat_after_every_silent_timeout) {
  start(50);
  for (int beat = 1; beat <= 3; ++beat) {
    SCOPED_TRACE(beat);
    const bytes heartbeat = test::read_exactly(server(), 4, 5000);
    EXPECT_EQ(std::string(heartbeat.begin(), heartbeat.end()), "*##*");
  }
  link_.server.reset();
  EXPECT_EQ(finish(), 0);
  // Each heartbeat is printed after it is sent, so the three read are on the console by the end.
  const std::string out = console_.text();
  // Only the start is compared, as more heartbeats may go out before the loop notices the close.
  EXPECT_TRUE(out.starts_with("heartbeat: *##*\nheartbeat: *##*\nheartbeat: *##*\n")) << out;
}

TEST_F(service_loop_test, partial_request_at_the_timeout_ends_the_run) {
  start(100);
  test::write_all(server(), {0x01, 0x03, 0x00});
  // An empty result means the loop closed the connection without having sent anything.
  EXPECT_TRUE(test::read_until_closed(server(), 5000).empty()) << "no heartbeat, no answer";
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(console_.text(), "incomplete request:010300\n");
}

TEST_F(service_loop_test, server_closing_with_a_partial_request_held_ends_as_a_close) {
  start(5000);
  // Eight bytes form a whole request and two begin another. The long timeout lets the close come
  // first, and the two held bytes are then dropped without an "incomplete request" line.
  test::write_all(server(), {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B, 0x01, 0x03});
  const bytes response = read_response(9);
  link_.server.reset();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(console_.text(),
            "cmd:010300000002c40b\nresp:" + hex(response) + "\n\n" + test::closed_link_end);
}

}  // namespace
}  // namespace rtusim
