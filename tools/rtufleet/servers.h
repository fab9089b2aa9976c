#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtusim::fleet {

// A server a device dials, as given: a name or an address, and a port.
struct server_address {
  std::string host;
  int port = 0;

  bool operator==(const server_address&) const = default;
};

// "HOST:PORT", or "[ADDRESS]:PORT" for an IPv6 address. Returns an empty text when all is good,
// else what is wrong.
std::string read_server_address(std::string_view text, server_address& address);
// As a trace and a summary show it: host:port, [address]:port where the host holds a ':'.
std::string server_name(const server_address& address);

// A gateway takes two to four servers; a few more are allowed, each link costing a socket.
inline constexpr std::size_t most_servers = 8;

// How a device with several servers uses them: one at a time, the first while it answers, or one
// link to each at once.
enum class server_policy { failover, all };

// A device's servers, the first its primary, and how it uses them.
struct server_plan {
  std::vector<server_address> servers;
  server_policy policy = server_policy::failover;
  int failover_after = 3;  // failed connects in a row before the next server is dialled
  int failback_s = 60;     // away from the first this long, the device dials the first again
  // Each server's place in the run's list of all servers, where its figures are kept.
  std::vector<std::size_t> places;
};

// What the profile's gateway (or the command line) says, each key when given.
struct server_keys {
  std::vector<server_address> servers;  // empty: not given
  std::optional<server_policy> policy;
  std::optional<int> failover_after;
  std::optional<int> failback_s;
};

// The keys given over a plan's, key by key.
server_plan plan_over(const server_plan& base, const server_keys& keys);

// Adds the plan's servers not yet in the run's list, and sets where each is in it.
void place_servers(server_plan& plan, std::vector<server_address>& run_servers);

using server_time = std::chrono::steady_clock::time_point;

// Where a failover device stands: the server it dials, its connects to it that failed in a row,
// and since when it has been away from the first.
struct failover_state {
  server_time left_first{};
  std::uint16_t server = 0;  // small: a fleet holds one for each device
  std::uint16_t failed = 0;
};

// A connect to the server in use failed (or succeeded). True when the device moves on to the
// next server, after the last back to the first: it then dials with a fresh backoff.
bool after_connect(failover_state& state, const server_plan& plan, bool connected, server_time now);

// When a device away from the first server is to dial it again; time_point::max() while on it.
server_time failback_at(const failover_state& state, const server_plan& plan);

// Back to the first server when its time has come: true when the device moved.
bool fail_back(failover_state& state, const server_plan& plan, server_time now);

}  // namespace rtusim::fleet
