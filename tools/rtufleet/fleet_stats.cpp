#include "tools/rtufleet/fleet_stats.h"

#include <nlohmann/json.hpp>

namespace rtusim::fleet {

namespace {

constexpr std::array<std::string_view, end_cause_kinds> cause_names = {
    "closed",      "failed", "refused", "connect timeout", "connect failed", "incomplete request",
    "send failed", "no data"};

std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

std::string_view end_cause_name(end_cause cause) {
  return cause_names[static_cast<std::size_t>(cause)];
}

void loop_counters::add_to(fleet_figures& figures) const {
  figures.connecting += read(connecting);
  figures.online += read(online);
  figures.waiting += read(waiting);
  figures.logins += read(logins);
  for (std::size_t k = 0; k < end_cause_kinds; ++k) figures.ends[k] += read(ends[k]);
  figures.answers += read(answers);
  figures.error_commands += read(error_commands);
  figures.requests += read(answers) + read(error_commands);
  figures.heartbeats += read(heartbeats);
  figures.bytes_in += read(bytes_in);
  figures.bytes_out += read(bytes_out);
}

std::string summary_text(const fleet_figures& f) {
  std::uint64_t ends = 0;
  std::string causes;
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    ends += f.ends[k];
    if (k > 0) causes += ", ";
    causes += std::string(cause_names[k]) + " " + std::to_string(f.ends[k]);
  }
  std::string text = "summary\n";
  text += "devices: " + std::to_string(f.devices) + " (" + std::to_string(f.never_logged_in) +
          " never logged in)\n";
  text += "logins: " + std::to_string(f.logins) + "\n";
  text += "link ends: " + std::to_string(ends) + " (" + causes + ")\n";
  text += "requests: " + std::to_string(f.requests) + " (answered " + std::to_string(f.answers) +
          ", error commands " + std::to_string(f.error_commands) + ")\n";
  text += "heartbeats: " + std::to_string(f.heartbeats) + "\n";
  text += "bytes: in " + std::to_string(f.bytes_in) + ", out " + std::to_string(f.bytes_out) + "\n";
  if (f.trace_dropped > 0) {
    text += "trace: " + std::to_string(f.trace_dropped) + " lines dropped (the output was slow)\n";
  }
  return text;
}

std::string summary_json(const fleet_figures& f) {
  nlohmann::json ends = nlohmann::json::object();
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    std::string key(cause_names[k]);
    for (char& c : key) c = c == ' ' ? '_' : c;
    ends[key] = f.ends[k];
  }
  const nlohmann::json summary = {{"devices", f.devices},
                                  {"never_logged_in", f.never_logged_in},
                                  {"logins", f.logins},
                                  {"link_ends", ends},
                                  {"requests", f.requests},
                                  {"answers", f.answers},
                                  {"error_commands", f.error_commands},
                                  {"heartbeats", f.heartbeats},
                                  {"bytes_in", f.bytes_in},
                                  {"bytes_out", f.bytes_out},
                                  {"trace_dropped", f.trace_dropped}};
  return summary.dump(2) + "\n";
}

}  // namespace rtusim::fleet
