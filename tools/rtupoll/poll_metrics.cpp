#include "tools/rtupoll/poll_metrics.h"

#include "tools/common/prometheus.h"

namespace rtusim::rtupoll {

namespace {

// A negative long converted straight to unsigned would wrap to a huge number, so it is clamped: -1
// gives 0, 5 gives 5.
std::uint64_t count(long value) {
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

std::string metrics_text(const poll_stats& s, long open_connections) {
  tools::exposition out;
  out.family("rtupoll_connections_open", "gauge", "Connections held now, logged in or not.");
  out.sample("rtupoll_connections_open", count(open_connections));
  out.family("rtupoll_connections_total", "counter",
             "Connections accepted, by what became of them at once.");
  out.sample("rtupoll_connections_total", count(s.connections - s.turned_away),
             {{"result", "served"}});
  out.sample("rtupoll_connections_total", count(s.turned_away), {{"result", "turned away"}});
  out.family("rtupoll_accept_failures_total", "counter", "Accepts the system could not make.");
  out.sample("rtupoll_accept_failures_total", count(s.accept_failures));
  out.family("rtupoll_tls_handshakes_failed_total", "counter",
             "Connections closed at a TLS handshake that failed or did not finish in time.");
  out.sample("rtupoll_tls_handshakes_failed_total", count(s.tls_handshakes_failed));
  out.family("rtupoll_logins_total", "counter", "Logins, by whether they were taken.");
  out.sample("rtupoll_logins_total", count(s.devices_seen), {{"result", "accepted"}});
  out.sample("rtupoll_logins_total", count(s.logins_refused), {{"result", "refused"}});
  out.family("rtupoll_devices_ended_total", "counter",
             "Logged-in devices that ended, by how: completed their polls, or failed (dropped "
             "for unanswered polls among them).");
  out.sample("rtupoll_devices_ended_total", count(s.devices_completed), {{"how", "completed"}});
  out.sample("rtupoll_devices_ended_total", count(s.devices_failed), {{"how", "failed"}});
  out.family("rtupoll_devices_dropped_total", "counter",
             "Devices closed after --drop-after unanswered polls.");
  out.sample("rtupoll_devices_dropped_total", count(s.devices_dropped));
  out.family("rtupoll_requests_total", "counter", "Requests sent.");
  out.sample("rtupoll_requests_total", count(s.requests));
  out.family("rtupoll_good_answers_total", "counter", "Answers that passed every check in time.");
  out.sample("rtupoll_good_answers_total", count(s.good));
  out.family("rtupoll_errors_total", "counter", "Poll errors, by kind.");
  for (std::size_t k = 0; k < poll_error_kinds; ++k) {
    out.sample("rtupoll_errors_total", count(s.errors[k]),
               {{"kind", poll_error_name(static_cast<poll_error>(k))}});
  }
  out.family("rtupoll_abandoned_total", "counter",
             "Requests outstanding when a run ended at once.");
  out.sample("rtupoll_abandoned_total", count(s.abandoned));
  out.family("rtupoll_heartbeats_total", "counter", "Heartbeats received.");
  out.sample("rtupoll_heartbeats_total", count(s.heartbeats));
  out.family("rtupoll_bytes_total", "counter", "Bytes over the links.");
  out.sample("rtupoll_bytes_total", count(s.bytes_in), {{"direction", "in"}});
  out.sample("rtupoll_bytes_total", count(s.bytes_out), {{"direction", "out"}});
  out.family("rtupoll_lines_dropped_total", "counter",
             "Lines of the log or the transcript dropped because their output was slow.");
  out.sample("rtupoll_lines_dropped_total", count(s.log_lines_dropped), {{"output", "log"}});
  out.sample("rtupoll_lines_dropped_total", count(s.transcript_lines_dropped),
             {{"output", "transcript"}});
  out.histogram_seconds("rtupoll_round_trip_seconds",
                        "Round trips of good and late answers, from the request's send.",
                        s.round_trips);
  if (!s.steps.empty()) {
    out.family("rtupoll_step_requests_total", "counter", "Requests sent, by step of the plan.");
    for (const step_stats& step : s.steps) {
      out.sample("rtupoll_step_requests_total", count(step.requests), {{"step", step.name}});
    }
    out.family("rtupoll_step_good_answers_total", "counter",
               "Answers that passed every check in time, by step of the plan.");
    for (const step_stats& step : s.steps) {
      out.sample("rtupoll_step_good_answers_total", count(step.good), {{"step", step.name}});
    }
    out.family("rtupoll_step_errors_total", "counter",
               "Poll errors that ended a request, by step of the plan.");
    for (const step_stats& step : s.steps) {
      out.sample("rtupoll_step_errors_total", count(step.errors), {{"step", step.name}});
    }
    out.family("rtupoll_step_round_trip_seconds", "histogram",
               "Round trips of good and late answers, by step of the plan.");
    for (const step_stats& step : s.steps) {
      out.histogram_samples("rtupoll_step_round_trip_seconds", step.round_trips,
                            {"step", step.name});
    }
  }
  out.program_figures("rtupoll");
  return out.text();
}

}  // namespace rtusim::rtupoll
