/*
 * Checks how a device chooses among its servers, with the times passed in as arguments, so the
 * failover cases need no waiting. Tables of steps go through after_connect and fail_back, which
 * both work on one failover_state and return whether the device moved. The remaining tests cover
 * reading and printing an address, and laying a profile's keys over the command line's plan. There
 * place_servers must run on the command line's plan first, since later plans are placed in the
 * same run list.
 */
#include "tools/rtufleet/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::fleet {
namespace {

using std::chrono::seconds;

// An hour past the clock's epoch, so that a real moment in these tests never equals a default
// server_time.
const server_time t0 = server_time{} + std::chrono::hours(1);

// The tables below are worked out for these figures: two failed connects to move on, 30 s until
// failing back.
server_plan three_servers() {
  server_plan plan;
  plan.servers = {{"127.0.0.1", 5020}, {"127.0.0.2", 5020}, {"127.0.0.3", 5021}};
  plan.failover_after = 2;
  plan.failback_s = 30;
  return plan;
}

// One connect's result (or a failback check, connected unset) at a time, and where the device
// stands after it.
struct step {
  // Seconds since t0, not since the step before.
  int at_s;
  enum { failed, connected, check } what;
  // Index into the plan's servers, 0 being the first, which failback returns to.
  std::size_t server_after;
  bool moved;
};

TEST(failover, moves_on_after_failed_connects_and_back_to_the_first_after_its_time) {
  // For example, leaving the first server at 10 s makes failback due at 40 s, so the check at 39
  // stays and the one at 40 moves. Leaving at 0 and moving on again at 20 still gives 30, not 50.
  const struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"a failed connect alone keeps the server",
       {{0, step::failed, 0, false}, {1, step::connected, 0, false}, {2, step::failed, 0, false}}},
      {"the next after failover_after in a row, the count starting again there",
       {{0, step::failed, 0, false},
        {1, step::failed, 1, true},
        {2, step::failed, 1, false},
        {3, step::failed, 2, true}}},
      {"after the last, the first again",
       {{0, step::failed, 0, false},
        {0, step::failed, 1, true},
        {1, step::failed, 1, false},
        {1, step::failed, 2, true},
        {2, step::failed, 2, false},
        {2, step::failed, 0, true}}},
      {"back to the first once failback_s passed since it was left, not before",
       {{0, step::failed, 0, false},
        {10, step::failed, 1, true},
        {11, step::connected, 1, false},
        {39, step::check, 1, false},
        {40, step::check, 0, true}}},
      {"the time away counts from leaving the first, not from the last move",
       {{0, step::failed, 0, false},
        {0, step::failed, 1, true},
        {20, step::failed, 1, false},
        {20, step::failed, 2, true},
        {30, step::check, 0, true}}},
      {"the first down again after the failback: over to the backup, its time afresh",
       {{0, step::failed, 0, false},
        {0, step::failed, 1, true},
        {30, step::check, 0, true},
        {31, step::failed, 0, false},
        {32, step::failed, 1, true},
        {61, step::check, 1, false},
        {62, step::check, 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const server_plan plan = three_servers();
    // Fresh for each case but kept across its steps, since the count of failures and the time of
    // leaving build up in it.
    failover_state state;
    for (const step& s : c.steps) {
      SCOPED_TRACE(s.at_s);
      const server_time now = t0 + seconds(s.at_s);
      // A check only asks whether failback is due; the other two kinds report a connect's result.
      const bool moved = s.what == step::check
                             ? fail_back(state, plan, now)
                             : after_connect(state, plan, s.what == step::connected, now);
      EXPECT_EQ(moved, s.moved);
      EXPECT_EQ(state.server, s.server_after);
    }
  }
}

TEST(failover, one_server_never_moves_and_the_first_has_no_failback_time) {
  server_plan plan = three_servers();
  plan.servers.resize(1);
  failover_state state;
  // Ten failures are well past failover_after, yet with a single server there is nowhere to go.
  for (int k = 0; k < 10; ++k) EXPECT_FALSE(after_connect(state, plan, false, t0));
  EXPECT_EQ(state.server, 0U);
  // The maximum time stands for no failback due; the next line shows that even a moment just short
  // of it moves nothing.
  EXPECT_EQ(failback_at(state, plan), server_time::max());
  EXPECT_FALSE(fail_back(state, plan, server_time::max() - seconds(1)));
}

TEST(server_address, reads_host_and_port_and_refuses_the_rest) {
  // Ports run from 1 to 65535, so 0 and 65536 are refused. An IPv6 host needs brackets, because in
  // ::1:5020 the port can't be told from the address.
  const struct {
    const char* text;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"127.0.0.1:5020", "127.0.0.1", 5020},
      {"scada.example:1", "scada.example", 1},
      {"[::1]:65535", "::1", 65535},
      {"127.0.0.1", nullptr, 0},
      {":5020", nullptr, 0},
      {"h:0", nullptr, 0},
      {"h:65536", nullptr, 0},
      {"h:50x", nullptr, 0},
      {"h:", nullptr, 0},
      {"::1:5020", nullptr, 0},
      {"[]:5020", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    server_address address;
    // The result is the reason for a refusal, and empty when the address was read.
    const std::string why = read_server_address(c.text, address);
    if (c.host == nullptr) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    // The brackets dropped from the host come back here: ::1 with port 65535 prints as
    // [::1]:65535.
    EXPECT_EQ(server_name(address), c.text) << "shown as given";
  }
}

TEST(server_plan, keys_come_over_the_command_line_and_each_server_has_one_place_in_the_run) {
  server_plan command_line = three_servers();
  std::vector<server_address> run;
  place_servers(command_line, run);
  EXPECT_EQ(command_line.places, (std::vector<std::size_t>{0, 1, 2}));

  server_keys keys;
  // The first is already in the run as its third server and keeps place 2; the second is new and
  // is appended as place 3, so the run grows from three to four.
  keys.servers = {{"127.0.0.3", 5021}, {"10.0.0.9", 502}};
  keys.policy = server_policy::all;
  server_plan own = plan_over(command_line, keys);
  place_servers(own, run);
  EXPECT_EQ(own.policy, server_policy::all);
  EXPECT_EQ(own.failover_after, 2) << "the command line's where the profile is silent";
  EXPECT_EQ(own.failback_s, 30);
  EXPECT_EQ(own.places, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(run.size(), 4U);
  // With no keys set, the command line's servers stand.
  EXPECT_EQ(plan_over(command_line, {}).servers, command_line.servers);
}

}  // namespace
}  // namespace rtusim::fleet
