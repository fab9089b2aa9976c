#include "tools/rtufleet/fleet_stats.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/common/json_counts.h"

namespace rtusim::fleet {

namespace {

constexpr std::string_view cause_names[] = {
    "closed",      "failed", "refused", "connect timeout", "connect failed", "incomplete request",
    "send failed", "fault",  "no data", "lost step",       "failback",       "handshake failed"};
static_assert(std::size(cause_names) == end_cause_kinds);

// The counters as they are named in the JSON summary, each with where it is kept.
struct counter_field {
  const char* key;
  std::uint64_t fleet_figures::*field;
  // Summaries written before rtufleet counted refused logins lack the key: it reads as 0 there,
  // so they still merge.
  bool may_be_missing = false;
  bool per_server = true;  // a figure of the links, which each server has its share of
};

constexpr counter_field counter_fields[] = {
    {"devices", &fleet_figures::devices, false, false},
    {"never_logged_in", &fleet_figures::never_logged_in, false, false},
    {"refused_devices", &fleet_figures::refused_devices, true, false},
    {"logins", &fleet_figures::logins},
    {"refused_logins", &fleet_figures::refused_logins, true},
    {"requests", &fleet_figures::requests},
    {"answers", &fleet_figures::answers},
    {"error_commands", &fleet_figures::error_commands},
    {"heartbeats", &fleet_figures::heartbeats},
    {"bytes_in", &fleet_figures::bytes_in},
    {"bytes_out", &fleet_figures::bytes_out},
    {"trace_dropped", &fleet_figures::trace_dropped, false, false},
    {"transcript_dropped", &fleet_figures::transcript_dropped, false, false},
};

// Relaxed loads give each value whole, but values read one after another may belong to slightly
// different moments while the loop runs.
std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

// A fault kind's key in the JSON summary: "merge-heartbeat" as merge_heartbeat.
std::string fault_key(std::size_t kind) {
  std::string key = tools::json_key(shaping::fault_name(static_cast<shaping::fault_kind>(kind)));
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

std::string_view end_cause_name(end_cause cause) {
  return cause_names[static_cast<std::size_t>(cause)];
}

void fleet_figures::add(const fleet_figures& other) {
  for (const counter_field& c : counter_fields) this->*c.field += other.*c.field;
  for (std::size_t k = 0; k < end_cause_kinds; ++k) ends[k] += other.ends[k];
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) faults[k] += other.faults[k];
  faults_asked = faults_asked || other.faults_asked;
  for (const server_figures& theirs : other.servers) {
    const auto ours = std::find_if(servers.begin(), servers.end(), [&](const server_figures& s) {
      return s.server == theirs.server;
    });
    if (ours == servers.end()) {
      servers.push_back(theirs);
    } else {
      ours->figures.add(theirs.figures);
    }
  }
}

// Adds to what figures holds, so one call per loop gives the fleet's total. The devices,
// never_logged_in, refused_devices and dropped-line figures are left to the caller.
void loop_counters::add_to(fleet_figures& figures) const {
  figures.connecting += read(connecting);
  figures.online += read(online);
  figures.waiting += read(waiting);
  figures.logins += read(logins);
  figures.refused_logins += read(refused_logins);
  for (std::size_t k = 0; k < end_cause_kinds; ++k) figures.ends[k] += read(ends[k]);
  figures.answers += read(answers);
  figures.error_commands += read(error_commands);
  // Both are loaded a second time here: if an answer is counted in between, requests can include 6
  // answers while the answers figure says 5. Once the loops have stopped, the sums agree.
  figures.requests += read(answers) + read(error_commands);
  figures.heartbeats += read(heartbeats);
  figures.bytes_in += read(bytes_in);
  figures.bytes_out += read(bytes_out);
  for (std::size_t k = 0; k < shaping::fault_kinds; ++k) figures.faults[k] += read(faults[k]);
}

namespace {

// "N (closed N, failed N, ...)": the link ends and their causes.
std::string link_ends_text(const fleet_figures& f) {
  std::uint64_t ends = 0;
  std::string causes;
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    ends += f.ends[k];
    // Only a Modbus TCP link loses its step: the others' summaries stay as they were.
    if (static_cast<end_cause>(k) == end_cause::lost_step && f.ends[k] == 0) continue;
    if (k > 0) causes += ", ";
    causes += std::string(cause_names[k]) + " " + std::to_string(f.ends[k]);
  }
  return std::to_string(ends) + " (" + causes + ")";
}

std::string requests_text(const fleet_figures& f) {
  return std::to_string(f.requests) + " (answered " + std::to_string(f.answers) +
         ", error commands " + std::to_string(f.error_commands) + ")";
}

nlohmann::json link_ends_json(const fleet_figures& f) {
  nlohmann::json ends = nlohmann::json::object();
  for (std::size_t k = 0; k < end_cause_kinds; ++k)
    ends[tools::json_key(cause_names[k])] = f.ends[k];
  return ends;
}

bool read_link_ends(const nlohmann::json& summary, fleet_figures& figures, std::string& why) {
  const auto ends = summary.find("link_ends");
  if (ends == summary.end() || !ends->is_object()) {
    why = "no \"link_ends\"";
    return false;
  }
  for (std::size_t k = 0; k < end_cause_kinds; ++k) {
    // Summaries written before the TCP framing lack the lost step, those before backup servers
    // the failback and those before TLS the failed handshakes: each reads as 0 there.
    const std::string key = tools::json_key(cause_names[k]);
    const auto cause = static_cast<end_cause>(k);
    if ((cause == end_cause::lost_step || cause == end_cause::failback ||
         cause == end_cause::handshake_failed) &&
        !ends->contains(key)) {
      continue;
    }
    if (!tools::read_count(*ends, key, figures.ends[k], why)) return false;
  }
  return true;
}

// Each server's figures: {"server": "host:port", "logins": N, ..., "link_ends": {...}}.
bool read_servers(const nlohmann::json& summary, fleet_figures& figures, std::string& why) {
  const auto servers = summary.find("servers");
  if (servers == summary.end()) return true;
  if (!servers->is_array()) {
    why = "\"servers\" is not a list";
    return false;
  }
  for (const nlohmann::json& entry : *servers) {
    server_figures& s = figures.servers.emplace_back();
    if (!entry.is_object() || !entry.contains("server") || !entry["server"].is_string()) {
      why = "a server's figures without its \"server\"";
      return false;
    }
    s.server = entry["server"].get<std::string>();
    for (const counter_field& c : counter_fields) {
      if (c.per_server && !tools::read_count(entry, c.key, s.figures.*c.field, why)) return false;
    }
    if (!read_link_ends(entry, s.figures, why)) return false;
  }
  return true;
}

}  // namespace

std::string summary_text(const fleet_figures& f) {
  std::string text = "summary\n";
  text += "devices: " + std::to_string(f.devices) + " (" + std::to_string(f.never_logged_in) +
          " never logged in)\n";
  text += "logins: " + std::to_string(f.logins) + "\n";
  if (f.refused_devices > 0 || f.refused_logins > 0) {
    text += "refused: " + std::to_string(f.refused_devices) + " devices (" +
            std::to_string(f.refused_logins) + " logins ended before a request or " +
            std::to_string(accept_after_s) + " s online)\n";
  }
  text += "link ends: " + link_ends_text(f) + "\n";
  text += "requests: " + requests_text(f) + "\n";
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
  for (const server_figures& s : f.servers) {
    const fleet_figures& g = s.figures;
    text += "server " + s.server + ": logins " + std::to_string(g.logins) + ", refused logins " +
            std::to_string(g.refused_logins) + ", link ends " + link_ends_text(g) + ", requests " +
            requests_text(g) + ", heartbeats " + std::to_string(g.heartbeats) + ", bytes in " +
            std::to_string(g.bytes_in) + ", out " + std::to_string(g.bytes_out) + "\n";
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
  summary["link_ends"] = link_ends_json(f);
  if (f.faults_asked) {
    nlohmann::json faults = nlohmann::json::object();
    for (std::size_t k = 0; k < shaping::fault_kinds; ++k) faults[fault_key(k)] = f.faults[k];
    summary["faults"] = faults;
  }
  if (!f.servers.empty()) {
    nlohmann::json servers = nlohmann::json::array();
    for (const server_figures& s : f.servers) {
      nlohmann::json entry = {{"server", s.server}};
      for (const counter_field& c : counter_fields) {
        if (c.per_server) entry[c.key] = s.figures.*c.field;
      }
      entry["link_ends"] = link_ends_json(s.figures);
      servers.push_back(std::move(entry));
    }
    summary["servers"] = std::move(servers);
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
  if (!read_link_ends(summary, figures, why) || !read_servers(summary, figures, why)) {
    return std::nullopt;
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

// A refused device fails the run even if every device logged in once; refused_logins alone does
// not.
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
