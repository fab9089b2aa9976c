/*
 * Checks that read_sources expands a comma-separated list of IPv4 addresses and ranges into single
 * addresses, returning an empty string on success and some reason when the text is no such list.
 */
#include "tools/rtufleet/sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::fleet {
namespace {

std::vector<std::string> texts_of(const std::vector<platform::ipv4_address>& addresses) {
  std::vector<std::string> texts;
  for (const platform::ipv4_address a : addresses) texts.push_back(platform::address_text(a));
  return texts;
}

TEST(read_sources, reads_addresses_and_ranges_in_order) {
  std::vector<platform::ipv4_address> addresses;
  ASSERT_EQ(read_sources("127.0.0.2-127.0.0.4,10.0.0.1,127.0.0.255-127.0.1.1", addresses), "");
  EXPECT_EQ(texts_of(addresses),
            (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "10.0.0.1",
                                      "127.0.0.255", "127.0.1.0", "127.0.1.1"}));
}

TEST(read_sources, refuses_what_is_not_a_list_of_addresses) {
  for (const char* text : {"", "127.0.0.1,", "localhost", "127.0.0.9-127.0.0.2", "127.0.0.1-",
                           "10.0.0.0-10.1.0.0", "1.2.3"}) {
    SCOPED_TRACE(text);
    std::vector<platform::ipv4_address> addresses;
    EXPECT_NE(read_sources(text, addresses), "");
  }
}

}  // namespace
}  // namespace rtusim::fleet
