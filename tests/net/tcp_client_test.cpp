/*
 * Runs the TCP client against real sockets, mostly on loopback: connecting, receiving and sending,
 * each with its failures. Return values carry the meaning: connecting gives a socket or no_socket,
 * receiving gives a count, 0 for silence or -1 with an error number, sending gives the full count
 * or -1. Since the kernel takes part, elapsed times and read-back timeouts are checked within
 * margins, not exactly.
 */
#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace rtusim::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(tcp_connect, connects_to_a_listener_and_sets_the_timeouts) {
  const test::loopback_listener listener = test::listen_on_loopback();
  struct timeouts {
    int receive_ms, send_ms, expected_receive_ms, expected_send_ms;
  };
  // -1 and 0 both read back as 0, which for a socket timeout means no limit.
  for (const timeouts t :
       {timeouts{30000, -1, 30000, 0}, timeouts{1500, 250, 1500, 250}, timeouts{-1, 0, 0, 0}}) {
    SCOPED_TRACE(t.receive_ms);
    const test::owned_socket socket(
        tcp_connect("127.0.0.1", listener.port, 10000, t.receive_ms, t.send_ms));
    ASSERT_GE(socket.get(), 0);
    // The kernel keeps socket timeouts in clock ticks, so they read back rounded up a little.
    EXPECT_NEAR(test::receive_timeout_ms_of(socket.get()), t.expected_receive_ms, 10);
    EXPECT_NEAR(test::send_timeout_ms_of(socket.get()), t.expected_send_ms, 10);
    EXPECT_GE(test::accept_within(listener, 1000).get(), 0);
  }
}

TEST(tcp_connect, resolves_a_host_name_and_connects_without_a_limit) {
  const test::loopback_listener listener = test::listen_on_loopback();
  const test::owned_socket socket(tcp_connect("localhost", listener.port, -1, -1, -1));
  ASSERT_GE(socket.get(), 0);
  EXPECT_GE(test::accept_within(listener, 1000).get(), 0);
}

TEST(tcp_connect, refuses_what_it_cannot_reach) {
  std::uint16_t closed_port = 0;
  {
    const test::loopback_listener listener = test::listen_on_loopback();
    // Only the number leaves this scope; the listener is gone by then, and a connect to the port
    // is refused.
    closed_port = listener.port;
  }
  struct target {
    const char* name;
    const char* host;
    int port;
  };
  // Names under .invalid are reserved and never resolve, so that row does not depend on the
  // network.
  for (const target t :
       {target{"refused port", "127.0.0.1", closed_port},
        target{"broadcast address", "255.255.255.255", 80},
        target{"unknown name", "no-such-host.invalid", 80}, target{"no host", nullptr, 80}}) {
    SCOPED_TRACE(t.name);
    const auto start = steady_clock::now();
    EXPECT_EQ(tcp_connect(t.host, t.port, 10000, 30000, -1), platform::no_socket);
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000)) << "fails at once, not at the limit";
  }
}

TEST(tcp_connect, gives_up_on_a_stalled_connect_after_the_limit) {
  // A listener that never accepts, with its accept queue filled, leaves further connects hanging.
  const test::loopback_listener listener = test::listen_on_loopback(0);
  std::vector<test::owned_socket> queued;
  // Must differ from no_socket, or the loop would end before its first attempt.
  platform::socket_handle result = 0;
  steady_clock::duration took{};
  for (int attempt = 0; attempt < 8 && result != platform::no_socket; ++attempt) {
    const auto start = steady_clock::now();
    result = tcp_connect("127.0.0.1", listener.port, 300, -1, -1);
    took = steady_clock::now() - start;
    // Connected sockets are kept open so that they go on filling the queue; the attempt that gives
    // up ends the loop.
    if (result != platform::no_socket) queued.emplace_back(result);
  }
  ASSERT_EQ(result, platform::no_socket) << "the accept queue never filled";
  // took is the time of the last attempt alone, limited to 300 ms; 250 allows for coarse timers.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(5000));
}

TEST(tcp_receive, tells_data_silence_and_close_apart) {
  char buffer[16];
  // Starts at -1 so that the final check shows tcp_receive itself set it to 0.
  int error = -1;
  test::connection_pair link = test::connect_pair();
  // Without a receive timeout the second receive would block, since the peer is open but sends
  // nothing more.
  test::set_receive_timeout(link.client.get(), 50);
  test::write_all(link.server.get(), test::bytes_of("hello"));
  EXPECT_EQ(tcp_receive(link.client.get(), buffer, sizeof buffer, error), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(tcp_receive(link.client.get(), buffer, sizeof buffer, error), 0) << "silence";
  link.server.reset();
  EXPECT_EQ(tcp_receive(link.client.get(), buffer, sizeof buffer, error), -1) << "closed";
  EXPECT_EQ(error, 0) << "an orderly close is no error";
}

TEST(tcp_receive, a_reset_is_a_failure_with_its_error_number) {
  if (test::under_wine()) {
    GTEST_SKIP() << "Wine reports a reset that came before the receive as an orderly close";
  }
  char buffer[16];
  int error = -1;
  test::connection_pair link = test::connect_pair();
  test::reset_connection(link.server);
  EXPECT_EQ(tcp_receive(link.client.get(), buffer, sizeof buffer, error), -1) << "reset";
  EXPECT_EQ(error, test::connection_reset_error) << "the receive's own error";
}

TEST(tcp_receive_and_send, refuse_a_missing_socket_or_buffer) {
  test::connection_pair link = test::connect_pair();
  char buffer[4] = {};
  int error = 0;
  EXPECT_EQ(tcp_receive(platform::no_socket, buffer, sizeof buffer, error), -1);
  EXPECT_EQ(tcp_receive(link.client.get(), nullptr, sizeof buffer, error), -1);
  EXPECT_EQ(tcp_send(platform::no_socket, buffer, sizeof buffer), -1);
  EXPECT_EQ(tcp_send(link.client.get(), nullptr, sizeof buffer), -1);
  EXPECT_TRUE(test::stays_silent(link.server.get(), 20)) << "nothing touched the socket";
}

TEST(tcp_send, sends_every_byte_of_a_large_buffer) {
  test::connection_pair link = test::connect_pair();
  std::vector<std::uint8_t> data(8 << 20);
  // Multiplying by the odd number 7 gives 256 different bytes before repeating, so lost or swapped
  // bytes show up.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7);
  // 8 MiB is far beyond the socket buffers, so the sender sees partial sends while this reads.
  std::vector<std::uint8_t> received;
  // The reader needs its own thread: with nobody reading, the full socket buffers would hold
  // tcp_send up and the test would hang.
  std::thread reader([&] { received = test::read_exactly(link.server.get(), data.size(), 10000); });
  EXPECT_EQ(tcp_send(link.client.get(), data.data(), data.size()), static_cast<int>(data.size()));
  // The thread writes received, so it may be read here only after the join.
  reader.join();
  EXPECT_TRUE(received == data);
}

TEST(tcp_send, fails_without_a_signal_when_the_peer_is_gone) {
  test::connection_pair link = test::connect_pair();
  test::reset_connection(link.server);
  const std::vector<std::uint8_t> data(65536, 0x55);
  int result = 0;
  // The reset may need one send to be noticed; the next one must fail, not raise SIGPIPE.
  for (int attempt = 0; attempt < 3 && result != -1; ++attempt) {
    result = tcp_send(link.client.get(), data.data(), data.size());
  }
  EXPECT_EQ(result, -1);
}

}  // namespace
}  // namespace rtusim::net
