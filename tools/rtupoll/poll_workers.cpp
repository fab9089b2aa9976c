#include "tools/rtupoll/poll_workers.h"

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/common/dashboard.h"
#include "tools/common/http_server.h"
#include "tools/common/ip_address.h"
#include "tools/common/prometheus.h"
#include "tools/common/report.h"
#include "tools/common/run_outputs.h"
#include "tools/common/workers.h"
#include "tools/rtupoll/poll_metrics.h"
#include "tools/rtupoll/poll_series.h"
#include "tools/rtupoll/poll_server.h"
#include "tools/rtupoll/poll_stats.h"
#include "tools/rtupoll/thresholds.h"

namespace rtusim::rtupoll {

namespace {

using tcp = boost::asio::ip::tcp;

// What the parent gives each worker itself, or keeps: the rest of its command line goes on as it
// is.
constexpr tools::parent_option parent_options[] = {
    {"--workers"},      {"--port"},    {"--reuse-port", false},
    {"--summary-json"}, {"--metrics"}, {"--max-devices"},
    {"--auth"},         {"--seed"},    {"--duration"},
    {"--threshold"},    {"--report"},
};

// With auto, without --max-devices: room for the largest fleet one rtufleet plays.
constexpr long devices_without_a_bound = 1000000;

// The figures of the workers together, and their connections now.
poll_stats merged(const std::vector<std::string>& texts, long& open_connections) {
  poll_stats total;
  open_connections = 0;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    std::string why;
    if (const std::optional<poll_stats> stats = read_summary_json(text, why)) total.add(*stats);
    open_connections += static_cast<long>(tools::gauge_of(text, "connections_open"));
  }
  return total;
}

}  // namespace

int run_poll_workers(const poll_settings& settings, int argc, char** argv) {
  platform::ignore_broken_pipes();
  long count = settings.workers;
  if (count == 0) {
    // The system spreads the connections by a hash of their addresses, a few per cent unevenly
    // at these counts: each worker is planned with that much room to spare.
    const long room = room_for_devices(platform::raise_open_file_limit(), settings.threads, false);
    const long wanted = settings.max_devices > 0 ? settings.max_devices : devices_without_a_bound;
    count = room < 0 ? 1 : tools::processes_for(wanted, room * 95 / 100);
  }

  // The port is held here, bound but not listening, while the workers listen on it: a port of
  // the system's choosing is then the same for all of them, and no other program takes it.
  boost::asio::io_context context{1};
  tcp::acceptor holder(context);
  boost::system::error_code error = boost::asio::error::invalid_argument;
  if (const auto address = tools::read_ip_address(settings.host)) {
    const tcp::endpoint local(*address, static_cast<std::uint16_t>(settings.port));
    holder.open(local.protocol(), error);
    if (!error) holder.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && !platform::allow_port_sharing(holder.native_handle())) {
      error = boost::asio::error::operation_not_supported;
    }
    if (!error) holder.bind(local, error);
  }
  const int port = error ? -1 : holder.local_endpoint(error).port();
  if (error) {
    std::fprintf(stderr, "rtupoll: cannot listen on %s: %s\n",
                 tools::host_port_text(settings.host, settings.port).c_str(),
                 error.message().c_str());
    return usage_error;
  }

  const std::uint64_t seed = settings.seed.value_or(static_cast<std::uint64_t>(std::time(nullptr)));
  const std::vector<std::string> kept = tools::arguments_without(argc, argv, parent_options);
  std::vector<std::string> environment;
  // A code given on the command line goes to the workers where the process list does not show it.
  if (tools::option_given(argc, argv, "--auth"))
    environment.push_back("RTUPOLL_AUTH=" + *settings.auth);
  std::vector<tools::worker> workers;
  for (long k = 0; k < count; ++k) {
    tools::worker& w = workers.emplace_back();
    w.arguments = kept;
    w.arguments.insert(w.arguments.end(), {"--port", std::to_string(port), "--reuse-port", "--seed",
                                           std::to_string(seed + static_cast<std::uint64_t>(k))});
    if (settings.max_devices > 0) {
      w.arguments.insert(
          w.arguments.end(),
          {"--max-devices", std::to_string(tools::processes_for(settings.max_devices, count))});
    }
    w.environment = environment;
    w.holds = "its share of the connections to port " + std::to_string(port);
  }

  std::string why;
  const std::unique_ptr<tools::worker_pool> pool = tools::worker_pool::start("rtupoll", workers);
  if (!pool) return usage_error;
  std::unique_ptr<tools::http_server> metrics;
  if (settings.metrics_host) {
    // The workers' figures, each at most about 1.5 s old, under the names of one process.
    // The dashboard shows the workers' summary together; its charts are the report's.
    auto figures_now = [&pool, &settings] {
      long open_connections = 0;
      const poll_stats total = merged(pool->latest(), open_connections);
      nlohmann::ordered_json summary = nlohmann::ordered_json::parse(
          summary_json(total, judge_thresholds(settings.thresholds, total)));
      summary["settings"] = settings.shown_settings;
      return std::optional<std::string>(tools::live_json({.program = "rtupoll",
                                                          .summary = std::move(summary),
                                                          .round_trips = &total.round_trips}));
    };
    auto metrics_now = [&pool] {
      long open_connections = 0;
      const poll_stats total = merged(pool->latest(), open_connections);
      return std::optional<std::string>(metrics_text(total, open_connections));
    };
    metrics = tools::http_server::start(*settings.metrics_host, settings.metrics_port,
                                        tools::run_pages("rtupoll", figures_now, metrics_now), why);
    if (!metrics) {
      std::fprintf(stderr, "rtupoll: --metrics: %s\n", why.c_str());
      return usage_error;
    }
  }
  std::fprintf(stderr, "rtupoll: %ld workers\n", count);
  std::string lines = "rtupoll listening on " + tools::host_port_text(settings.host, port) + "\n";
  if (metrics) {
    lines += "metrics on http://" + tools::host_port_text(*settings.metrics_host, metrics->port()) +
             "/metrics\n";
  }
  bool output_failed = platform::write_to_standard_output(lines.data(), lines.size()) != 0;

  const auto started = std::chrono::steady_clock::now();
  const tools::worker_pool::outcome outcome =
      pool->supervise({.duration_s = settings.duration_s}, {});
  metrics.reset();

  long open_connections = 0;
  poll_stats total = merged(outcome.summaries, open_connections);
  total.duration_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The thresholds are judged here, on the figures of all the workers together.
  const std::vector<threshold_result> judged = judge_thresholds(settings.thresholds, total);
  const std::string text = summary_text(total) + thresholds_text(judged);
  if (const int write_error = platform::write_to_standard_output(text.data(), text.size());
      write_error != 0) {
    std::fprintf(stderr, "rtupoll: cannot write standard output: %s\n",
                 platform::error_text(write_error).c_str());
    output_failed = true;
  }
  total.output_failed = output_failed;
  // One JSON summary and one report of the run, the workers' series added up second by second.
  tools::time_series series(poll_series_columns(), true);
  tools::add_worker_series(outcome.summaries, series);
  const std::string json =
      tools::summary_with(summary_json(total, judged), settings.shown_settings, series);
  if (settings.summary_json && !tools::write_summary_file(*settings.summary_json, json, why)) {
    std::fprintf(stderr, "rtupoll: %s\n", why.c_str());
    output_failed = true;
  }
  if (settings.report) {
    if (why = tools::write_report(*settings.report, "rtupoll", json, series, &total.round_trips);
        !why.empty()) {
      std::fprintf(stderr, "rtupoll: %s\n", why.c_str());
      output_failed = true;
    }
  }
  if (outcome.worker_died) return tools::worker_died_status;
  total.output_failed = output_failed;
  const int status = judged_exit_status(total, judged);
  return status != 0 ? status : (outcome.at_once ? 1 : 0);
}

}  // namespace rtusim::rtupoll
