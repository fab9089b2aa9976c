/*
 * Checks how text naming source addresses becomes a list of addresses, and how addresses are
 * shared out among workers. read_sources returns an empty string on success and otherwise the
 * reason, and fills the vector it is given. The splitting functions return one share per worker,
 * which shares_text turns back into text for comparison. The split cases get their input from
 * read_sources through addresses_of, so a parsing failure shows up there too.
 */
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
    // An empty expected list stands for the range too long to write out: fd00:: to fd00::ffff is
    // 0x10000 = 65536 addresses, the most a range may hold, so its size and last address are
    // compared instead.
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

std::vector<boost::asio::ip::address> addresses_of(const char* text) {
  std::vector<boost::asio::ip::address> addresses;
  EXPECT_EQ(read_sources(text, addresses), "");
  return addresses;
}

// Each share as --source text, one per worker.
std::vector<std::string> shares_text(const std::vector<std::vector<boost::asio::ip::address>>& s) {
  std::vector<std::string> texts;
  for (const auto& share : s) texts.push_back(sources_text(share));
  return texts;
}

struct split_case {
  const char* name;
  const char* sources;
  long workers;
  std::vector<std::string> shares;
};

TEST(split_sources, gives_each_worker_its_own_addresses) {
  // The order of the list is kept across the shares. Five addresses over three workers give 1, 2
  // and 2, which matches cuts at 5*1/3 = 1 and 5*2/3 = 3. With two addresses for five workers,
  // worker k, counted from 0, gets address k modulo 2.
  const split_case cases[] = {
      {"one worker takes all", "10.0.0.1-10.0.0.3", 1, {"10.0.0.1,10.0.0.2,10.0.0.3"}},
      {"evenly", "10.0.0.1-10.0.0.4", 2, {"10.0.0.1,10.0.0.2", "10.0.0.3,10.0.0.4"}},
      {"sizes differ by one at most",
       "10.0.0.1-10.0.0.5",
       3,
       {"10.0.0.1", "10.0.0.2,10.0.0.3", "10.0.0.4,10.0.0.5"}},
      {"as many as workers", "10.0.0.1,10.0.0.9", 2, {"10.0.0.1", "10.0.0.9"}},
      {"fewer than workers: one each, in turn",
       "10.0.0.1,10.0.0.2",
       5,
       {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2", "10.0.0.1"}},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shares_text(split_sources(addresses_of(c.sources), c.workers)), c.shares);
  }
  EXPECT_EQ(shares_text(split_sources({}, 2)), (std::vector<std::string>{"", ""}))
      << "no addresses: each worker the system's choice";
}

struct loopback_case {
  const char* name;
  std::vector<long> devices;
  long per_address;
  std::vector<std::string> shares;
};

TEST(loopback_sources, none_holds_more_than_an_address_can) {
  // Shares are consecutive runs starting at 127.0.0.2. A worker's count is its devices divided by
  // per_address, rounded up and at least 1: with 100 per address, 250, 100 and 101 devices need 3,
  // 1 and 2 addresses.
  const loopback_case cases[] = {
      {"one address each, however few devices", {3, 0}, 100, {"127.0.0.2", "127.0.0.3"}},
      {"enough for the devices of each",
       {250, 100, 101},
       100,
       {"127.0.0.2,127.0.0.3,127.0.0.4", "127.0.0.5", "127.0.0.6,127.0.0.7"}},
      {"past .254 on to the next .1", {300}, 1, {[] {
         std::string all;
         for (int k = 2; k <= 254; ++k) all += "127.0.0." + std::to_string(k) + ",";
         for (int k = 1; k <= 47; ++k) all += "127.0.1." + std::to_string(k) + ",";
         all.pop_back();
         return all;
       }()}},
  };
  for (const loopback_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shares_text(loopback_sources(c.devices, c.per_address)), c.shares);
  }
  EXPECT_TRUE(loopback_sources({1L << 40}, 1).empty()) << "more than 127.0.0.0/8 holds";
}

TEST(devices_per_address, is_half_the_ports_of_the_range) {
  // Both ends of the range count: 60999 - 32768 + 1 = 28232 ports, halved to 14116. Without a
  // range the result is the same as for this one.
  EXPECT_EQ(devices_per_address(std::pair{32768, 60999}), 14116);
  EXPECT_EQ(devices_per_address(std::pair{1024, 65535}), 32256);
  EXPECT_EQ(devices_per_address(std::nullopt), 14116);
}

}  // namespace
}  // namespace rtusim::fleet
