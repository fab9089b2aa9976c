#include <gtest/gtest.h>

#include <cerrno>

#include "platform/failing.h"
#include "platform/platform.h"
#include "support/loopback.h"

namespace rtusim {
namespace {

// A failure asked for is the next call's alone: the connection it kept from being accepted is
// still there for the call after it.
TEST(platform_failures, a_failed_accept_leaves_the_connection_waiting_for_the_next) {
  const platform::socket_handle listener =
      platform::listen_tcp(platform::dotted_address("127.0.0.1"), 0, 4);
  ASSERT_NE(listener, platform::no_socket);
  const auto port = static_cast<std::uint16_t>(platform::local_port(listener));
  const test::owned_socket client(platform::open_tcp_socket());
  ASSERT_EQ(platform::start_connect(client.get(), platform::dotted_address("127.0.0.1"), port),
            platform::connect_start::connected);
  platform::ipv4_address peer = 0;
  std::uint16_t peer_port = 0;
  platform::fail_next(platform::failing_call::accept, EMFILE);
  EXPECT_EQ(platform::accept_tcp(listener, peer, peer_port), platform::no_socket);
  const test::owned_socket accepted(platform::accept_tcp(listener, peer, peer_port));
  EXPECT_GE(accepted.get(), 0);
  EXPECT_EQ(platform::address_text(peer), "127.0.0.1");
  platform::close_socket(listener);
}

}  // namespace
}  // namespace rtusim
