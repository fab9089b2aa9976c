#include "tools/rtufleet/fleet_workers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tools/common/dashboard.h"
#include "tools/common/http_server.h"
#include "tools/common/ip_address.h"
#include "tools/common/prometheus.h"
#include "tools/common/report.h"
#include "tools/common/run_outputs.h"
#include "tools/common/workers.h"
#include "tools/rtufleet/device_ids.h"
#include "tools/rtufleet/fleet_metrics.h"
#include "tools/rtufleet/fleet_series.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtufleet/shard.h"
#include "tools/rtufleet/sources.h"

namespace rtusim::fleet {

namespace {

// What the parent gives each worker itself, or keeps: the rest of its command line goes on as it
// is.
constexpr tools::parent_option parent_options[] = {
    {"--workers"},  {"--source"}, {"--summary-json"}, {"--metrics"}, {"--status", false},
    {"--duration"}, {"--auth"},   {"--threads"},      {"--seed"},    {"--report"},
};

// The descriptors one process of devices needs beyond a socket each, as run_fleet counts them.
long spare_descriptors(long loops) {
  return 32 + 4 * loops;
}

long loops_per_worker(const fleet_settings& settings, long workers) {
  const auto cores = static_cast<long>(std::max(1U, std::thread::hardware_concurrency()));
  return settings.threads > 0 ? settings.threads : std::max(1L, cores / workers);
}

// With auto, as few workers as hold the fleet within the open-file limit.
long worker_count(const fleet_settings& settings) {
  if (settings.workers > 0) return std::min(settings.workers, settings.devices);
  const long limit = platform::raise_open_file_limit();
  // Reckoned for the device that holds the most, wherever a shard's boundary falls.
  long per_device = 1;
  for (long number = settings.first; number < settings.first + settings.devices; ++number) {
    per_device = std::max(per_device, descriptors_of(settings, number));
  }
  long count = 1;
  while (limit >= 0 && count < settings.devices) {
    const long per_worker = (settings.devices + count - 1) / count;
    if (per_worker * per_device + spare_descriptors(loops_per_worker(settings, count)) <= limit)
      break;
    ++count;
  }
  return count;
}

// Towards a server on IPv4's loopback, each worker can have loopback addresses of its own.
bool loopback_server(const std::string& host) {
  if (host == "localhost") return true;
  const auto address = tools::read_ip_address(tools::bare_host(host));
  return address && address->is_v4() && address->is_loopback();
}

std::string held_devices(const fleet_settings& settings, device_range range) {
  if (range.devices == 0) return "no devices";
  return "devices " + format_device_id(settings.id_format, range.first) + " to " +
         format_device_id(settings.id_format, range.first + range.devices - 1);
}

// The figures of the workers together; with gauges, those of now too.
fleet_figures merged(const std::vector<std::string>& texts, bool gauges) {
  fleet_figures total;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    std::string why;
    if (const std::optional<fleet_figures> figures = read_summary_json(text, why)) {
      total.add(*figures);
    }
    if (gauges) {
      total.connecting += tools::gauge_of(text, "connecting");
      total.online += tools::gauge_of(text, "online");
      total.waiting += tools::gauge_of(text, "waiting");
    }
  }
  return total;
}

}  // namespace

int run_fleet_workers(const fleet_settings& settings, int argc, char** argv) {
  platform::ignore_broken_pipes();
  const long count = worker_count(settings);
  const long loops = loops_per_worker(settings, count);
  const std::uint64_t seed = settings.seed.value_or(static_cast<std::uint64_t>(std::time(nullptr)));

  std::vector<long> devices_of;
  std::vector<device_range> ranges;
  for (long k = 0; k < count; ++k) {
    ranges.push_back(shard_range(settings.first, settings.devices, {k, count}));
    devices_of.push_back(ranges.back().devices);
  }
  std::vector<std::vector<boost::asio::ip::address>> sources;
  if (!settings.sources.empty()) {
    sources = split_sources(settings.sources, count);
  } else if (settings.mode == profile::work_mode::client && loopback_server(settings.host)) {
    sources = loopback_sources(devices_of, devices_per_address(platform::local_port_range()));
  }

  const std::vector<std::string> kept = tools::arguments_without(argc, argv, parent_options);
  std::vector<std::string> environment;
  // A code given on the command line goes to the workers where the process list does not show it.
  if (tools::option_given(argc, argv, "--auth"))
    environment.push_back("RTUFLEET_AUTH=" + settings.codes[0]);
  std::vector<tools::worker> workers;
  for (long k = 0; k < count; ++k) {
    tools::worker& w = workers.emplace_back();
    w.arguments = kept;
    w.arguments.insert(w.arguments.end(),
                       {"--shard", std::to_string(k) + "/" + std::to_string(count), "--threads",
                        std::to_string(loops), "--seed", std::to_string(seed)});
    if (!sources.empty() && !sources[static_cast<std::size_t>(k)].empty()) {
      w.arguments.insert(w.arguments.end(),
                         {"--source", sources_text(sources[static_cast<std::size_t>(k)])});
    }
    w.environment = environment;
    w.holds = held_devices(settings, ranges[static_cast<std::size_t>(k)]);
  }

  std::string why;
  const std::unique_ptr<tools::worker_pool> pool = tools::worker_pool::start("rtufleet", workers);
  if (!pool) return usage_error;
  std::unique_ptr<tools::http_server> metrics;
  if (settings.metrics_host) {
    // The workers' figures, each at most about 1.5 s old, under the names of one process.
    // The dashboard shows the workers' summary together; its charts are the report's.
    auto figures_now = [&pool, &settings] {
      nlohmann::ordered_json summary =
          nlohmann::ordered_json::parse(summary_json(merged(pool->latest(), true)));
      summary["settings"] = settings.shown_settings;
      return std::optional<std::string>(
          tools::live_json({.program = "rtufleet", .summary = std::move(summary)}));
    };
    auto metrics_now = [&pool] {
      return std::optional<std::string>(metrics_text(merged(pool->latest(), true)));
    };
    metrics =
        tools::http_server::start(*settings.metrics_host, settings.metrics_port,
                                  tools::run_pages("rtufleet", figures_now, metrics_now), why);
    if (!metrics) {
      std::fprintf(stderr, "rtufleet: --metrics: %s\n", why.c_str());
      return usage_error;
    }
  }
  std::fprintf(stderr, "rtufleet: %ld workers, each of at most %ld devices on %ld event loop(s)\n",
               count, devices_of.front(), loops);
  if (metrics) {
    std::fprintf(stderr, "rtufleet: metrics on http://%s/metrics\n",
                 tools::host_port_text(*settings.metrics_host, metrics->port()).c_str());
  }

  fleet_figures last_shown;
  const tools::worker_pool::outcome outcome =
      pool->supervise({.duration_s = settings.duration_s, .status_asked = settings.status},
                      [&last_shown](const std::vector<std::string>& latest, double seconds) {
                        const fleet_figures now = merged(latest, true);
                        const std::string line = status_line(now, last_shown, seconds);
                        last_shown = now;
                        return line;
                      });
  metrics.reset();

  const fleet_figures total = merged(outcome.summaries, false);
  bool output_failed = false;
  const std::string text = summary_text(total);
  if (const int error = platform::write_to_standard_output(text.data(), text.size()); error != 0) {
    std::fprintf(stderr, "rtufleet: cannot write standard output: %s\n",
                 platform::error_text(error).c_str());
    output_failed = true;
  }
  // One JSON summary and one report of the run, the workers' series added up second by second.
  tools::time_series series(fleet_series_columns(), false);
  tools::add_worker_series(outcome.summaries, series);
  const std::string json =
      tools::summary_with(summary_json(total), settings.shown_settings, series);
  if (settings.summary_json && !tools::write_summary_file(*settings.summary_json, json, why)) {
    std::fprintf(stderr, "rtufleet: %s\n", why.c_str());
    output_failed = true;
  }
  if (settings.report) {
    if (why = tools::write_report(*settings.report, "rtufleet", json, series, nullptr);
        !why.empty()) {
      std::fprintf(stderr, "rtufleet: %s\n", why.c_str());
      output_failed = true;
    }
  }
  if (outcome.worker_died) return tools::worker_died_status;
  const int status = exit_status(total);
  return status != 0 ? status : (output_failed || outcome.at_once ? 1 : 0);
}

}  // namespace rtusim::fleet
