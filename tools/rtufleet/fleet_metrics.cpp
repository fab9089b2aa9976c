#include "tools/rtufleet/fleet_metrics.h"

#include "shaping/fault_kinds.h"
#include "tools/common/prometheus.h"

namespace rtusim::fleet {

std::string metrics_text(const fleet_figures& f) {
  tools::exposition out;
  out.family("rtufleet_devices", "gauge", "Devices played, by state now.");
  const std::uint64_t busy = f.connecting + f.online + f.waiting;
  out.sample("rtufleet_devices", f.connecting, {{"state", "connecting"}});
  out.sample("rtufleet_devices", f.online, {{"state", "online"}});
  out.sample("rtufleet_devices", f.waiting, {{"state", "waiting"}});
  out.sample("rtufleet_devices", f.devices > busy ? f.devices - busy : 0, {{"state", "ended"}});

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
  out.family("rtufleet_lines_dropped_total", "counter",
             "Lines of the trace or the transcript dropped because their output was slow.");
  out.sample("rtufleet_lines_dropped_total", f.trace_dropped, {{"output", "trace"}});
  out.sample("rtufleet_lines_dropped_total", f.transcript_dropped, {{"output", "transcript"}});
  out.program_figures("rtufleet");
  return out.text();
}

}  // namespace rtusim::fleet
