/*
 * Turns server texts into host and port pairs, and works out which server a device dials as its
 * connects succeed or fail. A plan is first merged by plan_over, then given its places by
 * place_servers, which index the run's shared list. The functions hold no state of their own:
 * after_connect and fail_back change the failover_state passed in, and failback_at tells when
 * fail_back will act.
 */
#include "tools/rtufleet/servers.h"

#include <algorithm>
#include <charconv>

namespace rtusim::fleet {

std::string read_server_address(std::string_view text, server_address& address) {
  // The last colon parts host from port, so the colons inside [::1]:5020 stay with the host; a
  // bare ::1:5020 then fails on the colons left in it.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "HOST:PORT, such as 127.0.0.1:5020";
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']')
      return "an IPv6 address goes in brackets: [::1]:5020";
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return "an IPv6 address goes in brackets: [::1]:5020";
  }
  const std::string_view digits = text.substr(colon + 1);
  int port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character it cannot use, so the end is compared as well: 50x0
  // would otherwise read as port 50.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || port < 1 ||
      port > 65535) {
    return "a port from 1 to 65535 after the ':'";
  }
  address = {std::string(host), port};
  return "";
}

std::string server_name(const server_address& address) {
  // --host may give an IPv6 address in its brackets already.
  const bool v6 = address.host.find(':') != std::string::npos && address.host.front() != '[';
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

server_plan plan_over(const server_plan& base, const server_keys& keys) {
  server_plan plan = base;
  if (!keys.servers.empty()) plan.servers = keys.servers;
  plan.policy = keys.policy.value_or(plan.policy);
  plan.failover_after = keys.failover_after.value_or(plan.failover_after);
  plan.failback_s = keys.failback_s.value_or(plan.failback_s);
  plan.places.clear();
  return plan;
}

void place_servers(server_plan& plan, std::vector<server_address>& run_servers) {
  plan.places.clear();
  for (const server_address& server : plan.servers) {
    auto found = std::find(run_servers.begin(), run_servers.end(), server);
    if (found == run_servers.end()) found = run_servers.insert(run_servers.end(), server);
    plan.places.push_back(static_cast<std::size_t>(found - run_servers.begin()));
  }
}

bool after_connect(failover_state& state, const server_plan& plan, bool connected,
                   server_time now) {
  if (connected || plan.servers.size() < 2) {
    state.failed = 0;
    return false;
  }
  if (++state.failed < plan.failover_after) return false;
  state.failed = 0;
  // Noted only on leaving the first server: a later move from the second to the third does not
  // start the failback wait again.
  if (state.server == 0) state.left_first = now;
  state.server = static_cast<std::uint16_t>((state.server + 1) % plan.servers.size());
  return true;
}

server_time failback_at(const failover_state& state, const server_plan& plan) {
  if (state.server == 0) return server_time::max();
  return state.left_first + std::chrono::seconds(plan.failback_s);
}

bool fail_back(failover_state& state, const server_plan& plan, server_time now) {
  if (now < failback_at(state, plan)) return false;
  state.server = 0;
  state.failed = 0;
  return true;
}

}  // namespace rtusim::fleet
