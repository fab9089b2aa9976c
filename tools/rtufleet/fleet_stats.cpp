#include "tools/rtufleet/fleet_stats.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/common/json_counts.h"

namespace rtusim::fleet {

namespace {

constexpr std::string_view cause_names[] = {
    "closed",      "failed", "refused", "connect timeout", "connect failed", "incomplete request",
    "send failed", "fault",  "no data", "lost step"};
static_assert(std::size(cause_names) == end_cause_kinds);

// The counters as they are named in the JSON summary, each with where it is kept.
struct counter_field {
  const char* key;
  std::uint64_t fleet_figures::*field;
  // Summaries written before rtufleet counted refused logins lack the key: it reads as 0 there,
  // so they still merge.
  bool may_be_missing = false;
};

constexpr counter_field counter_fields[] = {
    {"devices", &fleet_figures::devices},
    {"never_logged_in", &fleet_figures::never_logged_in},
    {"refused_devices", &fleet_figures::refused_devices, true},
    {"logins", &fleet_figures::logins},
    {"refused_logins", &fleet_figures::refused_logins, true},
    {"requests", &fleet_figures::requests},
    {"answers", &fleet_figures::answers},
    {"error_commands", &fleet_figures::error_commands},
    {"heartbeats", &fleet_figures::heartbeats},
    {"bytes_in", &fleet_figures::bytes_in},
    {"bytes_out", &fleet_figures::bytes_out},
    {"trace_dropped", &fleet_figures::trace_dropped},
    {"transcript_dropped", &fleet_figures::transcript_dropped},
};

// A fault kind's key in the JSON summary: "merge-heartbeat" as merge_heartbeat.
std::string fault_key(std::size_t kind) {
  std::string key = tools::json_key(shaping::fault_name(static_cast<shaping::fault_kind>(kind)));
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

std::string_view end_cause_name(end_cause cause) {
  return cause_names[static_cast<std::size_t>(cause)];
}

void fleet_figures::add(const fleet_figures& other) {
  for (const counter_field& c : counter_fields) this->*c.field += other.*c.field;
  for (std::size_t k = 0; k < end_cause_kinds; ++k) ends[k] += other.ends[k];
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) faults[k] += other.faults[k];
  faults_asked = faults_asked || other.faults_asked;
}

void loop_counters::add_to(fleet_figures& figures) const {
  figures.connecting += read(connecting);
  figures.online += read(online);
  figures.waiting += read(waiting);
  figures.logins += read(logins);
  figures.refused_logins += read(refused_logins);
  for (std::size_t k = 0; k < end_cause_kinds; ++k) figures.ends[k] += read(ends[k]);
  figures.answers += read(answers);
  figures.error_commands += read(error_commands);
  figures.requests += read(answers) + read(error_commands);
  figures.heartbeats += read(heartbeats);
  figures.bytes_in += read(bytes_in);
  figures.bytes_out += read(bytes_out);
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) figures.faults[k] += read(faults[k]);
}

std::string summary_text(const fleet_figures& f) {
  std::uint64_t ends = 0;
  std::string causes;
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    ends += f.ends[k];
    // Only a Modbus TCP link loses its step: the others' summaries stay as they were.
    if (static_cast<end_cause>(k) == end_cause::lost_step && f.ends[k] == 0) continue;
    if (k > 0) causes += ", ";
    causes += std::string(cause_names[k]) + " " + std::to_string(f.ends[k]);
  }
  std::string text = "summary\n";
  text += "devices: " + std::to_string(f.devices) + " (" + std::to_string(f.never_logged_in) +
          " never logged in)\n";
  text += "logins: " + std::to_string(f.logins) + "\n";
  if (f.refused_devices > 0 || f.refused_logins > 0) {
    text += "refused: " + std::to_string(f.refused_devices) + " devices (" +
            std::to_string(f.refused_logins) + " logins ended before a request or " +
            std::to_string(accept_after_s) + " s online)\n";
  }
  text += "link ends: " + std::to_string(ends) + " (" + causes + ")\n";
  text += "requests: " + std::to_string(f.requests) + " (answered " + std::to_string(f.answers) +
          ", error commands " + std::to_string(f.error_commands) + ")\n";
  text += "heartbeats: " + std::to_string(f.heartbeats) + "\n";
  text += "bytes: in " + std::to_string(f.bytes_in) + ", out " + std::to_string(f.bytes_out) + "\n";
  if (f.faults_asked) {
    std::uint64_t faults = 0;
    std::string kinds;
    for (std::size_t k = 0; k < shaping::fault_kinds; ++k) {
      faults += f.faults[k];
      if (k > 0) kinds += ", ";
      kinds += std::string(shaping::fault_name(static_cast<shaping::fault_kind>(k))) + " " +
               std::to_string(f.faults[k]);
    }
    text += "faults: " + std::to_string(faults) + " (" + kinds + ")\n";
  }
  if (f.trace_dropped > 0) {
    text += "trace: " + std::to_string(f.trace_dropped) + " lines dropped (the output was slow)\n";
  }
  if (f.transcript_dropped > 0) {
    text += "transcript: " + std::to_string(f.transcript_dropped) +
            " lines dropped (the file was slow)\n";
  }
  return text;
}

std::string summary_json(const fleet_figures& f) {
  nlohmann::json summary = nlohmann::json::object();
  for (const counter_field& c : counter_fields) summary[c.key] = f.*c.field;
  nlohmann::json ends = nlohmann::json::object();
  for (std::size_t k = 0; k < end_cause_kinds; ++k)
    ends[tools::json_key(cause_names[k])] = f.ends[k];
  summary["link_ends"] = ends;
  if (f.faults_asked) {
    nlohmann::json faults = nlohmann::json::object();
    for (std::size_t k = 0; k < shaping::fault_kinds; ++k) faults[fault_key(k)] = f.faults[k];
    summary["faults"] = faults;
  }
  return summary.dump(2) + "\n";
}

std::optional<fleet_figures> read_summary_json(std::string_view text, std::string& why) {
  const nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
  if (summary.is_discarded() || !summary.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  fleet_figures figures;
  for (const counter_field& c : counter_fields) {
    if (c.may_be_missing && !summary.contains(c.key)) continue;
    if (!tools::read_count(summary, c.key, figures.*c.field, why)) return std::nullopt;
  }
  const auto ends = summary.find("link_ends");
  if (ends == summary.end() || !ends->is_object()) {
    why = "no \"link_ends\"";
    return std::nullopt;
  }
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    // Summaries written before the TCP framing lack the lost step: it reads as 0 there.
    const std::string key = tools::json_key(cause_names[k]);
    if (static_cast<end_cause>(k) == end_cause::lost_step && !ends->contains(key)) continue;
    if (!tools::read_count(*ends, key, figures.ends[k], why)) {
      return std::nullopt;
    }
  }
  // Only a run that had faults to make counts them.
  if (const auto faults = summary.find("faults"); faults != summary.end()) {
    figures.faults_asked = true;
    for (std::size_t k = 0; k < shaping::fault_kinds; ++k) {
      if (!tools::read_count(*faults, fault_key(k), figures.faults[k], why)) return std::nullopt;
    }
  }
  return figures;
}

int exit_status(const fleet_figures& figures) {
  return figures.never_logged_in == 0 && figures.refused_devices == 0 ? 0 : 1;
}

std::string status_line(const fleet_figures& now, const fleet_figures& before, double seconds) {
  const auto rate = [seconds](std::uint64_t a, std::uint64_t b) {
    return seconds > 0 ? static_cast<double>(a - b) / seconds : 0.0;
  };
  char line[256];
  std::snprintf(line, sizeof line,
                "connecting %llu, online %llu, waiting %llu | logins/s %.0f, requests/s %.0f, "
                "answers/s %.0f | heartbeats %llu",
                static_cast<unsigned long long>(now.connecting),
                static_cast<unsigned long long>(now.online),
                static_cast<unsigned long long>(now.waiting), rate(now.logins, before.logins),
                rate(now.requests, before.requests), rate(now.answers, before.answers),
                static_cast<unsigned long long>(now.heartbeats));
  return line;
}

}  // namespace rtusim::fleet
