/*
 * Checks how a profile's gateway settings become what a session sends: the registration text
 * filled in from its template, and the heartbeat and restart times. The caller fills the
 * registration first and passes the finished text to session_settings_of(), which keeps it for
 * each answer only when the mode asks for that.
 */
#include "tools/rtufleet/profile/gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rtusim::profile {
namespace {

TEST(registration_text, fills_the_template) {
  gateway_settings g;
  EXPECT_EQ(registration_text(g, "dev7", "code", "p", 7), "*dev7#code#p*") << "the login text";
  // A placeholder the template code does not know, here {x}, stays in the text as written.
  g.registration = "ID={id};AUTH={auth};P={parser};N={n};{x}\r\n";
  EXPECT_EQ(registration_text(g, "dev7", "code", "p", 7), "ID=dev7;AUTH=code;P=p;N=7;{x}\r\n");
}

TEST(session_settings_of, gives_the_session_the_gateways_texts_and_times) {
  using namespace std::chrono_literals;
  using bytes = std::vector<std::uint8_t>;
  const session::session_settings plain = session_settings_of({}, 30, "*1#c#p*");
  EXPECT_EQ(plain.heartbeat, (bytes{'*', '#', '#', '*'})) << "rtusim's heartbeat";
  EXPECT_EQ(plain.heartbeat_period, 30s) << "--heartbeat-s";
  EXPECT_FALSE(plain.fixed_heartbeat);
  EXPECT_FALSE(plain.restart_after);
  EXPECT_TRUE(plain.before_each_answer.empty()) << "registered once, at the connect";

  gateway_settings gateway;
  gateway.heartbeat = "HB";
  // The profile's own period wins over the 30 passed in, which counts only when the profile gives
  // none.
  gateway.heartbeat_s = 7;
  gateway.heartbeat_when = heartbeat_mode::fixed;
  gateway.restart_after_s = 90;
  for (const registration_mode mode : {registration_mode::every_answer, registration_mode::both}) {
    gateway.registration_when = mode;
    const session::session_settings own = session_settings_of(gateway, 30, "REG");
    EXPECT_EQ(own.heartbeat, (bytes{'H', 'B'}));
    EXPECT_EQ(own.heartbeat_period, 7s);
    EXPECT_TRUE(own.fixed_heartbeat);
    EXPECT_EQ(own.restart_after, 90s);
    EXPECT_EQ(own.before_each_answer, (bytes{'R', 'E', 'G'}));
  }
}

}  // namespace
}  // namespace rtusim::profile
