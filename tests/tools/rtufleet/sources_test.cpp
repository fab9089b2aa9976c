#include "tools/rtufleet/sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::fleet {
namespace {

std::vector<std::string> texts_of(const std::vector<boost::asio::ip::address>& addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a.to_string());
  return texts;
}

TEST(read_sources, reads_addresses_and_ranges_in_order) {
  struct list_case {
    const char* text;
    std::vector<std::string> addresses;
  };
  const std::vector<list_case> cases = {
      {"127.0.0.2-127.0.0.4,10.0.0.1,127.0.0.255-127.0.1.1",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "10.0.0.1", "127.0.0.255", "127.0.1.0",
        "127.0.1.1"}},
      {"::1", {"::1"}},
      {"[::1]", {"::1"}},
      {"fd00::1-fd00::3,[fd00::ff]", {"fd00::1", "fd00::2", "fd00::3", "fd00::ff"}},
      {"fd00::ffff-[fd00::1:1]", {"fd00::ffff", "fd00::1:0", "fd00::1:1"}},
      {"fd00::ffff:ffff:ffff:ffff-fd00:0:0:1::", {"fd00::ffff:ffff:ffff:ffff", "fd00:0:0:1::"}},
      {"fd00::-fd00::ffff", {}},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<boost::asio::ip::address> addresses;
    ASSERT_EQ(read_sources(c.text, addresses), "");
    if (c.addresses.empty()) {
      EXPECT_EQ(addresses.size(), 65536U);
      EXPECT_EQ(addresses.back().to_string(), "fd00::ffff");
    } else {
      EXPECT_EQ(texts_of(addresses), c.addresses);
    }
  }
}

TEST(read_sources, refuses_what_is_not_a_list_of_addresses) {
  struct bad_case {
    const char* text;
    std::string why;
  };
  const std::vector<bad_case> cases = {
      {"", "not an IPv4 or IPv6 address or range: \"\""},
      {"127.0.0.1,", "not an IPv4 or IPv6 address or range: \"\""},
      {"localhost", "not an IPv4 or IPv6 address or range: \"localhost\""},
      {"127.0.0.9-127.0.0.2", "a range runs upwards: \"127.0.0.9-127.0.0.2\""},
      {"127.0.0.1-", "not an IPv4 or IPv6 address or range: \"127.0.0.1-\""},
      {"10.0.0.0-10.1.0.0", "a range holds at most 65536 addresses: \"10.0.0.0-10.1.0.0\""},
      {"fd00::-fd00::1:0", "a range holds at most 65536 addresses: \"fd00::-fd00::1:0\""},
      {"fd00::9-fd00::2", "a range runs upwards: \"fd00::9-fd00::2\""},
      {"1.2.3", "not an IPv4 or IPv6 address or range: \"1.2.3\""},
      {"127.0.0.1-::1", "a range's two ends are both IPv4 or both IPv6: \"127.0.0.1-::1\""},
      {"127.0.0.1,::1", "the addresses are all IPv4 or all IPv6: \"::1\""},
      {"[::1", "not an IPv4 or IPv6 address or range: \"[::1\""},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<boost::asio::ip::address> addresses;
    EXPECT_EQ(read_sources(c.text, addresses), c.why);
  }
}

}  // namespace
}  // namespace rtusim::fleet
