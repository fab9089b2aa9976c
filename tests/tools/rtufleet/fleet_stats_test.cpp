/*
 * Builds figures whose counters can be told apart, writes them as JSON or text, and reads and adds
 * them the way the summaries of several shards are joined. The path runs from figures through
 * summary_json and read_summary_json to add, with summary_text and exit_status applied to the
 * outcome. Older and damaged summaries are made by editing a good one, so they differ from the
 * current form only where a test means them to. A failed read gives no figures and leaves its
 * reason in why.
 */
#include "tools/rtufleet/fleet_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace rtusim::fleet {
namespace {

// Gives the plain counters base plus an offset of their own, so a value stored or added under the
// wrong name shows up as a wrong number. With base 100, logins is 103 and ends[6] is 116. Faults
// and servers are left at their defaults; tests that need them fill them in.
fleet_figures some_figures(std::uint64_t base) {
  fleet_figures f;
  f.devices = base + 1;
  f.never_logged_in = base + 2;
  f.logins = base + 3;
  f.refused_devices = base + 21;
  f.refused_logins = base + 22;
  for (std::size_t k = 0; k < end_cause_kinds; ++k) f.ends[k] = base + 10 + k;
  f.requests = base + 4;
  f.answers = base + 5;
  f.error_commands = base + 6;
  f.heartbeats = base + 7;
  f.bytes_in = base + 8;
  f.bytes_out = base + 9;
  f.trace_dropped = base + 20;
  return f;
}

// Each server's figures go out and come back by name, and shards add them up server by server,
// a server only one shard had included; an old summary without failbacks still reads.
TEST(fleet_summary_json, gives_each_servers_figures_and_adds_them_up_by_server) {
  // The servers' bases are whole thousands, so a sum tells which shards went into it. Only
  // [::1]:5021 is in both shards.
  fleet_figures shard_a = some_figures(0);
  shard_a.servers = {{"127.0.0.1:5020", some_figures(1000)}, {"[::1]:5021", some_figures(2000)}};
  fleet_figures shard_b = some_figures(0);
  shard_b.servers = {{"[::1]:5021", some_figures(3000)}, {"10.0.0.9:502", some_figures(4000)}};
  std::string why;
  std::optional<fleet_figures> total = read_summary_json(summary_json(shard_a), why);
  ASSERT_TRUE(total) << why;
  const std::optional<fleet_figures> b = read_summary_json(summary_json(shard_b), why);
  ASSERT_TRUE(b) << why;
  total->add(*b);
  ASSERT_EQ(total->servers.size(), 3U);
  EXPECT_EQ(total->servers[0].server, "127.0.0.1:5020");
  EXPECT_EQ(total->servers[0].figures.logins, 1003U);
  EXPECT_EQ(total->servers[1].figures.logins, 2003U + 3003U);
  const auto failback = static_cast<std::size_t>(end_cause::failback);
  // An end counter is base + 10 + its index, so the two shards give 2010 + failback and 3010 +
  // failback.
  EXPECT_EQ(total->servers[1].figures.ends[failback], 2000U + 3000U + 2 * (10 + failback));
  EXPECT_EQ(total->servers[2].figures.answers, 4005U);
  // The entries were built with 2001 and 3001 devices, yet these do not come back: a server's
  // entry carries no device counts.
  EXPECT_EQ(total->servers[1].figures.devices, 0U) << "device figures are the fleet's";
  EXPECT_NE(summary_text(*total).find("\nserver [::1]:5021: logins 5006, refused logins 5044, "
                                      "link ends "),
            std::string::npos)
      << summary_text(*total);

  // Taking a key out of a current summary stands in for an older one. A missing failback is
  // accepted, but a servers value with only a login count, and no server named, fails the whole
  // read.
  nlohmann::json old = nlohmann::json::parse(summary_json(some_figures(0)));
  old["link_ends"].erase("failback");
  ASSERT_TRUE(read_summary_json(old.dump(), why)) << why;
  old["servers"] = {{{"logins", 1}}};
  EXPECT_FALSE(read_summary_json(old.dump(), why));
}

TEST(fleet_summary_json, reads_back_every_counter_and_adds_up) {
  std::string why;
  const std::optional<fleet_figures> one = read_summary_json(summary_json(some_figures(0)), why);
  ASSERT_TRUE(one) << why;
  EXPECT_EQ(summary_text(*one), summary_text(some_figures(0)));

  fleet_figures total = *one;
  total.add(some_figures(100));
  EXPECT_EQ(total.devices, 1U + 101U);
  EXPECT_EQ(total.ends[6], 16U + 116U);
  EXPECT_EQ(total.trace_dropped, 20U + 120U);
  EXPECT_EQ(total.bytes_out, 9U + 109U);
  EXPECT_EQ(total.refused_logins, 22U + 122U);
  // The two reasons for a status of 1 are cleared one at a time, so each is seen to be enough by
  // itself.
  EXPECT_EQ(exit_status(total), 1) << "some never logged in";
  total.never_logged_in = 0;
  EXPECT_EQ(exit_status(total), 1) << "some were refused";
  total.refused_devices = 0;
  EXPECT_EQ(exit_status(total), 0);
}

TEST(fleet_summary, says_how_many_were_refused_when_some_were) {
  fleet_figures f = some_figures(0);
  EXPECT_NE(summary_text(f).find("\nlogins: 3\nrefused: 21 devices (22 logins ended before a "
                                 "request or 2 s online)\nlink ends: "),
            std::string::npos)
      << summary_text(f);
  // With both counts at zero the line about refusals goes away altogether, and link ends follows
  // logins directly.
  f.refused_devices = f.refused_logins = 0;
  EXPECT_NE(summary_text(f).find("\nlogins: 3\nlink ends: "), std::string::npos) << summary_text(f);
}

TEST(fleet_summary_json, a_summary_from_before_refusals_and_tls_were_counted_reads_them_as_none) {
  nlohmann::json older = nlohmann::json::parse(summary_json(some_figures(0)));
  older.erase("refused_devices");
  older.erase("refused_logins");
  older["link_ends"].erase("handshake_failed");
  std::string why;
  const std::optional<fleet_figures> back = read_summary_json(older.dump(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->refused_devices, 0U);
  EXPECT_EQ(back->refused_logins, 0U);
  EXPECT_EQ(back->ends[static_cast<std::size_t>(end_cause::handshake_failed)], 0U);
  EXPECT_EQ(back->ends[static_cast<std::size_t>(end_cause::no_data)],
            some_figures(0).ends[static_cast<std::size_t>(end_cause::no_data)]);
  EXPECT_EQ(back->logins, some_figures(0).logins);
  // Any other cause is still required.
  older["link_ends"].erase("no_data");
  EXPECT_FALSE(read_summary_json(older.dump(), why));
}

TEST(fleet_summary_json, refuses_what_is_not_a_fleet_summary) {
  const std::string good = summary_json(some_figures(0));
  // The quotes in the search text matter: without the opening one, "logins" would also match
  // inside "refused_logins". The lengths 8, 9 and 12 cover the quoted text exactly, and replace
  // throws if find comes back empty-handed, so a change in the JSON's spacing cannot go unnoticed.
  std::string no_logins = good;
  no_logins.replace(no_logins.find("\"logins\""), 8, "\"login\"");
  std::string no_cause = good;
  no_cause.replace(no_cause.find("\"refused\""), 9, "\"refuse\"");
  std::string negative = good;
  negative.replace(negative.find("\"answers\": 5"), 12, "\"answers\": -5");
  const std::pair<std::string, std::string> cases[] = {
      {"[1, 2]", "not a JSON object"},    {"{\"devices\": ", "not a JSON object"},
      {no_logins, "no count \"logins\""}, {no_cause, "no count \"refused\""},
      {negative, "no count \"answers\""},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(reason);
    std::string why;
    EXPECT_FALSE(read_summary_json(text, why));
    EXPECT_EQ(why, reason);
  }
}

TEST(fleet_summary_json, faults_by_kind_read_back_and_add_up_when_the_run_made_them) {
  fleet_figures with_faults = some_figures(0);
  with_faults.faults_asked = true;
  // The kinds get 30, 31 and so on up to 45 for garbled_login. The sixteen of them add up to 16 *
  // 30 + 120 = 600, the total looked for in the text below.
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) with_faults.faults[k] = 30 + k;
  const std::string json = summary_json(with_faults);
  EXPECT_NE(json.find("\"merge_heartbeat\": 38"), std::string::npos) << json;
  std::string why;
  const std::optional<fleet_figures> back = read_summary_json(json, why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(summary_text(*back), summary_text(with_faults));
  EXPECT_NE(summary_text(*back).find("\nfaults: 600 (delay 30, drop 31,"), std::string::npos);

  // Only one side of this sum had faults asked for. Adding must carry the flag over as well as the
  // counts, or the joined summary would leave the faults out.
  fleet_figures total = some_figures(0);
  EXPECT_EQ(summary_json(total).find("faults"), std::string::npos) << "a run without faults";
  total.add(*back);
  EXPECT_TRUE(total.faults_asked);
  EXPECT_EQ(total.faults[static_cast<std::size_t>(shaping::fault_kind::garbled_login)], 45U);
}

}  // namespace
}  // namespace rtusim::fleet
