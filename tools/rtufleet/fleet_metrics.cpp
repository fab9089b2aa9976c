#include "tools/rtufleet/fleet_metrics.h"

#include "shaping/fault_kinds.h"
#include "tools/common/prometheus.h"

namespace rtusim::fleet {

namespace {

// With several servers, each one's share of the links' figures, by the label server; the
// families above stay the fleet's, so that a sum over servers counts nothing twice.
void server_metrics(tools::exposition& out, const std::vector<server_figures>& servers) {
  out.family("rtufleet_server_links", "gauge", "Links to each server, by state now.");
  for (const server_figures& s : servers) {
    const fleet_figures& g = s.figures;
    out.sample("rtufleet_server_links", g.connecting,
               {{"server", s.server}, {"state", "connecting"}});
    out.sample("rtufleet_server_links", g.online, {{"server", s.server}, {"state", "online"}});
    out.sample("rtufleet_server_links", g.waiting, {{"server", s.server}, {"state", "waiting"}});
  }
  out.family("rtufleet_server_logins_total", "counter", "Logins sent to each server.");
  for (const server_figures& s : servers) {
    out.sample("rtufleet_server_logins_total", s.figures.logins, {{"server", s.server}});
  }
  out.family("rtufleet_server_link_ends_total", "counter",
             "Links to each server that ended, by cause.");
  for (const server_figures& s : servers) {
    for (std::size_t k = 0; k < end_cause_kinds; ++k) {
      out.sample("rtufleet_server_link_ends_total", s.figures.ends[k],
                 {{"server", s.server}, {"cause", end_cause_name(static_cast<end_cause>(k))}});
    }
  }
  out.family("rtufleet_server_requests_total", "counter",
             "Whole requests received from each server, by what became of them.");
  for (const server_figures& s : servers) {
    out.sample("rtufleet_server_requests_total", s.figures.answers,
               {{"server", s.server}, {"result", "answered"}});
    out.sample("rtufleet_server_requests_total", s.figures.error_commands,
               {{"server", s.server}, {"result", "error command"}});
  }
  out.family("rtufleet_server_heartbeats_total", "counter", "Heartbeats sent to each server.");
  for (const server_figures& s : servers) {
    out.sample("rtufleet_server_heartbeats_total", s.figures.heartbeats, {{"server", s.server}});
  }
  out.family("rtufleet_server_bytes_total", "counter", "Bytes over the links to each server.");
  for (const server_figures& s : servers) {
    out.sample("rtufleet_server_bytes_total", s.figures.bytes_in,
               {{"server", s.server}, {"direction", "in"}});
    out.sample("rtufleet_server_bytes_total", s.figures.bytes_out,
               {{"server", s.server}, {"direction", "out"}});
  }
}

}  // namespace

std::string metrics_text(const fleet_figures& f) {
  tools::exposition out;
  out.family("rtufleet_devices", "gauge",
             "Devices played, by state now; a device with a link to each server at once counts "
             "once for each link.");
  const std::uint64_t busy = f.connecting + f.online + f.waiting;
  const std::uint64_t played = f.links > 0 ? f.links : f.devices;
  out.sample("rtufleet_devices", f.connecting, {{"state", "connecting"}});
  out.sample("rtufleet_devices", f.online, {{"state", "online"}});
  out.sample("rtufleet_devices", f.waiting, {{"state", "waiting"}});
  out.sample("rtufleet_devices", played > busy ? played - busy : 0, {{"state", "ended"}});

  out.family("rtufleet_logins_total", "counter", "Logins sent.");
  out.sample("rtufleet_logins_total", f.logins);
  out.family("rtufleet_link_ends_total", "counter",
             "Links that ended, by cause; each is followed by a reconnect unless the run is "
             "ending or --no-reconnect is given.");
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    out.sample("rtufleet_link_ends_total", f.ends[k],
               {{"cause", end_cause_name(static_cast<end_cause>(k))}});
  }
  out.family("rtufleet_requests_total", "counter",
             "Whole requests received, by what became of them.");
  out.sample("rtufleet_requests_total", f.answers, {{"result", "answered"}});
  out.sample("rtufleet_requests_total", f.error_commands, {{"result", "error command"}});
  out.family("rtufleet_heartbeats_total", "counter", "Heartbeats sent.");
  out.sample("rtufleet_heartbeats_total", f.heartbeats);
  out.family("rtufleet_bytes_total", "counter", "Bytes over the links.");
  out.sample("rtufleet_bytes_total", f.bytes_in, {{"direction", "in"}});
  out.sample("rtufleet_bytes_total", f.bytes_out, {{"direction", "out"}});
  out.family("rtufleet_faults_total", "counter", "Faults made on purpose, by kind.");
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) {
    out.sample("rtufleet_faults_total", f.faults[k],
               {{"kind", shaping::fault_name(static_cast<shaping::fault_kind>(k))}});
  }
  if (!f.servers.empty()) server_metrics(out, f.servers);
  out.family("rtufleet_lines_dropped_total", "counter",
             "Lines of the trace or the transcript dropped because their output was slow.");
  out.sample("rtufleet_lines_dropped_total", f.trace_dropped, {{"output", "trace"}});
  out.sample("rtufleet_lines_dropped_total", f.transcript_dropped, {{"output", "transcript"}});
  out.program_figures("rtufleet");
  return out.text();
}

}  // namespace rtusim::fleet
