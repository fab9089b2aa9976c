#include "tools/rtufleet/profile/gateway.h"

#include <gtest/gtest.h>

#include <string>

namespace rtusim::profile {
namespace {

TEST(registration_text, fills_the_template) {
  gateway_settings g;
  EXPECT_EQ(registration_text(g, "dev7", "code", "p", 7), "*dev7#code#p*") << "the login text";
  g.registration = "ID={id};AUTH={auth};P={parser};N={n};{x}\r\n";
  EXPECT_EQ(registration_text(g, "dev7", "code", "p", 7), "ID=dev7;AUTH=code;P=p;N=7;{x}\r\n");
}

}  // namespace
}  // namespace rtusim::profile
