#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/link_end.h"
#include "support/rtusim_session.h"

namespace rtusim {
namespace {

// The real binary waits its full 30-second receive timeout before each heartbeat, and goes on
// sending them while the server stays silent.
TEST(rtusim_slow, heartbeat_after_every_thirty_seconds_of_silence) {
  test::rtusim_session session;
  ASSERT_EQ(session.login, "*dev1#code#parser*");
  for (int beat = 1; beat <= 2; ++beat) {
    SCOPED_TRACE(beat);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::stays_silent(session.server.get(), 25000)) << "nothing before the timeout";
    const auto heartbeat = test::read_exactly(session.server.get(), 4, 15000);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(std::string(heartbeat.begin(), heartbeat.end()), "*##*");
    EXPECT_GE(waited, std::chrono::seconds(29));
  }
  session.server.reset();

  const test::program_result result = session.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "login data: *dev1#<redacted>#parser*\nheartbeat: *##*\nheartbeat: *##*\n" +
                            std::string(test::closed_link_end));
}

}  // namespace
}  // namespace rtusim
