#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shaping/fault_kinds.h"

namespace rtusim::fleet {

// Why a device's link ended and it dialled again (or stayed ended).
enum class end_cause {
  closed,              // the server closed the link
  failed,              // the link failed (a reset, an error)
  refused,             // the connect was refused
  connect_timeout,     // no connection within the connect limit
  connect_failed,      // the connect failed another way
  incomplete_request,  // part of a request was held when the heartbeat time passed
  send_failed,         // an answer or the login could not be sent
  fault,               // the device closed or reset the link on purpose (--fault, --fault-at)
  no_data,             // a profile's restart time passed without data
  lost_step,           // a Modbus TCP header's length was out of range: the stream lost its step
  failback,            // a failover device left its backup server for the first again
  handshake_failed,    // the TLS handshake failed: the server did not pass the checks, or the
                       // device's certificate did not
};

// A login is accepted once the server sends a first request, or once the link has stayed up this
// many seconds. Until then a link that ends counts as a refused login, and the backoff keeps
// growing: a server that closes or resets each login at once is dialled ever more slowly.
inline constexpr int accept_after_s = 2;

inline constexpr std::size_t end_cause_kinds =
    static_cast<std::size_t>(end_cause::handshake_failed) + 1;

std::string_view end_cause_name(end_cause cause);

// A fault kind's key in the JSON summary: "merge-heartbeat" as merge_heartbeat.
std::string fault_key(std::size_t kind);

struct server_figures;

// The figures of a run. One loop writes its own; the status line and the summary add them up.
// Counters only, so memory stays flat and several processes' figures can be added together.
struct fleet_figures {
  std::uint64_t devices = 0;
  std::uint64_t never_logged_in = 0;
  std::uint64_t refused_devices = 0;  // whose logins all ended before they were accepted
  std::uint64_t connecting = 0;       // now
  std::uint64_t online = 0;           // now
  std::uint64_t waiting = 0;          // now, to reconnect
  std::uint64_t links = 0;  // devices with one link to each server count one for each; 0: devices
  std::uint64_t logins = 0;
  std::uint64_t refused_logins = 0;  // the link ended before the server accepted its login
  std::array<std::uint64_t, end_cause_kinds> ends{};
  std::uint64_t requests = 0;  // answered and unanswered
  std::uint64_t answers = 0;
  std::uint64_t error_commands = 0;
  std::uint64_t heartbeats = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t trace_dropped = 0;       // trace lines dropped because the output could not keep up
  std::uint64_t transcript_dropped = 0;  // transcript lines dropped: the disk could not keep up
  std::array<std::uint64_t, shaping::fault_kinds> faults{};  // made on purpose, by kind
  bool faults_asked = false;  // the run had faults to make: the summary says
  // With several servers, each one's share of the links' figures (logins, link ends, requests,
  // heartbeats, bytes and the gauges), in the order of the run's servers; the device figures are
  // the fleet's only.
  std::vector<server_figures> servers;

  // Adds the counters of another run, a shard of the same fleet say (not the gauges of now); the
  // servers' figures by their names.
  void add(const fleet_figures& other);
};

struct server_figures {
  std::string server;  // host:port
  fleet_figures figures;
};

// Counters one loop updates and other threads read, without locks.
struct loop_counters {
  std::atomic<std::uint64_t> connecting{0}, online{0}, waiting{0}, logins{0}, refused_logins{0};
  std::array<std::atomic<std::uint64_t>, end_cause_kinds> ends{};
  std::atomic<std::uint64_t> answers{0}, error_commands{0}, heartbeats{0};
  std::atomic<std::uint64_t> bytes_in{0}, bytes_out{0};
  std::array<std::atomic<std::uint64_t>, shaping::fault_kinds> faults{};

  void add_to(fleet_figures& figures) const;
};

inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

inline void drop(std::atomic<std::uint64_t>& counter) {
  counter.fetch_sub(1, std::memory_order_relaxed);
}

// The summary printed at the end of a run.
std::string summary_text(const fleet_figures& figures);

// The same figures as one JSON object (the counters, not the gauges of now), and read back from
// it, so that the summaries of several shards add up. Reading gives nothing for a text that is not
// such a summary, with the reason in why.
std::string summary_json(const fleet_figures& figures);
std::optional<fleet_figures> read_summary_json(std::string_view text, std::string& why);

// The status line: the devices by state now, and the rates since the figures before, seconds ago.
std::string status_line(const fleet_figures& now, const fleet_figures& before, double seconds);

// The exit status the figures give: 0 when every device logged in at least once and none was
// refused, 1 otherwise.
int exit_status(const fleet_figures& figures);

}  // namespace rtusim::fleet
