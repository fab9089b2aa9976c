/*
 * Turns the figures of a polling run into a text summary, a JSON summary and an exit status, reads
 * the JSON back, and merges the figures of several runs or loops into one. The plain counters go
 * through one table of names and member pointers, which merging, writing and reading all walk, so
 * the three stay in step. Round trips travel as histogram buckets rather than as percentiles,
 * because buckets can be added together and percentiles cannot. Reading checks each part before
 * using it, and hands back either a whole set of figures or nothing and a reason.
 */
#include "tools/rtupoll/poll_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <numeric>

#include "tools/common/json_counts.h"

namespace rtusim::rtupoll {

namespace {

// Indexed by the value of poll_error, so the order here must follow the enum; the assertion below
// checks only how many there are. The JSON keys of the errors are made from these names too, so
// rewording one changes the key that earlier summaries are read by.
constexpr std::string_view error_names[] = {
    "short answer", "no answer", "late",       "wrong unit", "wrong function",    "bad byte count",
    "bad crc",      "exception", "unexpected", "closed",     "wrong transaction", "bad frame"};
static_assert(std::size(error_names) == poll_error_kinds);

// The counters as they are named in the JSON summary, each with where it is kept.
struct counter_field {
  // Both written and looked up under this name, so changing it makes summaries already saved
  // unreadable unless may_be_missing is set.
  const char* key;
  // A pointer to the member rather than to a value, so one table serves every poll_stats object:
  // stats.*c.field picks the counter out of whichever one is at hand.
  long poll_stats::*field;
  // Summaries written before rtupoll spoke TLS lack the key: it reads as 0 there, so they still
  // merge.
  bool may_be_missing = false;
};

// A counter that is not listed here is neither merged by add nor carried through the JSON. The
// order is the order of the keys in the summary.
constexpr counter_field counter_fields[] = {
    {"devices_seen", &poll_stats::devices_seen},
    {"devices_failed", &poll_stats::devices_failed},
    {"devices_completed", &poll_stats::devices_completed},
    {"devices_wanted", &poll_stats::devices_wanted},
    {"logins_refused", &poll_stats::logins_refused},
    {"requests", &poll_stats::requests},
    {"good", &poll_stats::good},
    {"abandoned", &poll_stats::abandoned},
    {"heartbeats", &poll_stats::heartbeats},
    {"heartbeats_not_shown", &poll_stats::heartbeats_not_shown},
    {"connections", &poll_stats::connections},
    {"turned_away", &poll_stats::turned_away},
    {"accept_failures", &poll_stats::accept_failures},
    {"devices_dropped", &poll_stats::devices_dropped},
    {"tls_handshakes_failed", &poll_stats::tls_handshakes_failed, true},
    {"log_lines_dropped", &poll_stats::log_lines_dropped},
    {"transcript_lines_dropped", &poll_stats::transcript_lines_dropped},
    {"bytes_in", &poll_stats::bytes_in},
    {"bytes_out", &poll_stats::bytes_out},
};

using tools::json_key;
using tools::read_count;

// Reads into a long by way of the unsigned overload brought in above. The local must stay a
// std::uint64_t: with a long, the call below would choose this same function and never return. A
// failed read leaves count as it was.
bool read_count(const nlohmann::json& object, const std::string& key, long& count,
                std::string& why) {
  std::uint64_t value = 0;
  if (!read_count(object, key, value, why)) return false;
  count = static_cast<long>(value);
  return true;
}

// Needs out to be empty on entry, since the buckets are added to it and its total is then compared
// with the one stated. On failure out may be partly filled, so callers give up the whole result.
bool read_histogram(const nlohmann::json& object, histogram& out, std::string& why) {
  std::uint64_t bits = 0;
  std::uint64_t top = 0;
  std::uint64_t count = 0;
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  if (!read_count(object, "sub_bucket_bits", bits, why) ||
      !read_count(object, "top_power", top, why) || !read_count(object, "count", count, why) ||
      !read_count(object, "lowest", lowest, why) || !read_count(object, "highest", highest, why)) {
    return false;
  }
  // A bucket's index stands for a range of times only under the layout it was counted with, so a
  // histogram with another layout cannot be added to this one.
  if (bits != histogram::sub_bucket_bits || top != histogram::top_power) {
    why = "the round trips were counted in other buckets";
    return false;
  }
  const auto buckets = object.find("buckets");
  if (buckets == object.end() || !buckets->is_array()) {
    why = "no \"buckets\"";
    return false;
  }
  for (const nlohmann::json& pair : *buckets) {
    // The array and size tests come first because the elements are indexed right after them. The
    // parser stores only whole numbers without a minus sign as unsigned, so -1 and 1.5 are both
    // turned down, and the index is checked against bucket_count before it is used.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
        !pair[1].is_number_unsigned() || pair[0].get<std::uint64_t>() >= histogram::bucket_count) {
      why = "a bucket is not [index, count]";
      return false;
    }
    out.add_to_bucket(pair[0].get<std::size_t>(), pair[1].get<std::uint64_t>());
  }
  // Catches a list that was cut short or edited: [[3, 2], [7, 5]] adds up to 7 and passes only
  // with a "count" of 7.
  if (out.count() != count) {
    why = "the buckets do not add up to the count";
    return false;
  }
  // The extremes are taken from the file, as a bucket tells only which range a time fell in.
  out.set_range(lowest, highest);
  return true;
}

// Writes only the buckets that hold something, as [index, count] pairs, so a histogram with two
// round trips in bucket 3 alone gives [[3, 2]]. The layout goes along so that read_histogram can
// check it.
nlohmann::ordered_json histogram_json(const histogram& h) {
  nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
  for (std::size_t k = 0; k < histogram::bucket_count; ++k) {
    if (h.bucket(k) > 0) buckets.push_back({k, h.bucket(k)});
  }
  return {{"sub_bucket_bits", histogram::sub_bucket_bits},
          {"top_power", histogram::top_power},
          {"count", h.count()},
          {"lowest", h.lowest()},
          {"highest", h.highest()},
          {"buckets", buckets}};
}

// Histograms hold nanoseconds, so a value of 1500000 comes out as 1500.
double microseconds_at(const histogram& h, double fraction) {
  return static_cast<double>(h.value_at(fraction)) / 1000;
}

// The two percentiles are there for whoever reads the file; read_step ignores them, as they can be
// worked out again from the histogram after a merge.
nlohmann::ordered_json step_json(const step_stats& step) {
  return {{"name", step.name},
          {"function", step.function},
          {"unit", step.unit},
          {"address", step.address},
          {"quantity", step.quantity},
          {"interval_s", step.interval_s},
          {"requests", step.requests},
          {"answers", step.good},
          {"errors", step.errors},
          {"p50_us", microseconds_at(step.round_trips, 0.50)},
          {"p99_us", microseconds_at(step.round_trips, 0.99)},
          {"round_trip_ns", histogram_json(step.round_trips)}};
}

// Fills a step that the caller has just made; its histogram must still be empty for
// read_histogram. After a failure the step is incomplete.
bool read_step(const nlohmann::json& object, step_stats& step, std::string& why) {
  const auto name = object.find("name");
  const auto interval = object.find("interval_s");
  // is_number takes whole numbers as well as fractions, so an interval written as 5 is read as
  // 5.0.
  if (!object.is_object() || name == object.end() || !name->is_string() ||
      interval == object.end() || !interval->is_number()) {
    why = "a step without its \"name\" or \"interval_s\"";
    return false;
  }
  step.name = name->get<std::string>();
  step.interval_s = interval->get<double>();
  // These two are ints in step_stats while the reader fills a long, hence the detour.
  long function = 0;
  long unit = 0;
  if (!read_count(object, "function", function, why) || !read_count(object, "unit", unit, why) ||
      !read_count(object, "address", step.address, why) ||
      !read_count(object, "quantity", step.quantity, why) ||
      !read_count(object, "requests", step.requests, why) ||
      !read_count(object, "answers", step.good, why) ||
      !read_count(object, "errors", step.errors, why)) {
    return false;
  }
  step.function = static_cast<int>(function);
  step.unit = static_cast<int>(unit);
  const auto round_trips = object.find("round_trip_ns");
  if (round_trips == object.end() || !round_trips->is_object()) {
    why = "a step without its \"round_trip_ns\"";
    return false;
  }
  return read_histogram(*round_trips, step.round_trips, why);
}

}  // namespace

// Compares what is asked and how often, not the figures counted. The interval is compared exactly,
// so 1.0 and 1.001 make different steps.
bool step_stats::same_step(const step_stats& other) const {
  return name == other.name && function == other.function && unit == other.unit &&
         address == other.address && quantity == other.quantity && interval_s == other.interval_s;
}

std::string_view poll_error_name(poll_error error) {
  return error_names[static_cast<std::size_t>(error)];
}

// The 0L makes the sum run in long; a plain 0 would add up in int.
long poll_stats::error_total() const {
  return std::accumulate(errors.begin(), errors.end(), 0L);
}

// Counters, errors and histograms add up, a failed output anywhere marks the whole, and the
// duration is the longest one, as for runs side by side: 10 s and 12 s give 12 s.
void poll_stats::add(const poll_stats& other) {
  for (const counter_field& c : counter_fields) this->*c.field += other.*c.field;
  for (std::size_t k = 0; k < poll_error_kinds; ++k) errors[k] += other.errors[k];
  output_failed = output_failed || other.output_failed;
  round_trips.add(other.round_trips);
  duration_s = std::max(duration_s, other.duration_s);
  // The copied steps already carry the other side's figures, so going on to the loop would count
  // them twice: 10 requests would become 20.
  if (steps.empty()) {
    steps = other.steps;
    return;
  }
  // Steps are paired by position and not compared, so both sides must come from the same plan in
  // the same order for the sums to mean anything.
  for (std::size_t k = 0; k < std::min(steps.size(), other.steps.size()); ++k) {
    steps[k].requests += other.steps[k].requests;
    steps[k].good += other.steps[k].good;
    steps[k].errors += other.steps[k].errors;
    steps[k].round_trips.add(other.steps[k].round_trips);
  }
}

// The nearest-rank percentile: with 4 samples, 0.5 gives rank 2 and so the second smallest. The
// samples are taken by value because nth_element reorders them.
double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  // Rank 0, which a fraction of 0 gives, is raised to 1 so that the subtraction cannot wrap, and a
  // fraction above 1 yields the largest sample.
  const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                   samples.end());
  return samples[index];
}

std::string summary_text(const poll_stats& stats) {
  std::string text = "summary\n";
  text += "devices: " + std::to_string(stats.devices_seen) + " (" +
          std::to_string(stats.devices_failed) + " failed, " +
          std::to_string(stats.logins_refused) + " refused at login)\n";
  if (stats.devices_wanted > 0) {
    text += "devices done: " + std::to_string(stats.devices_completed) + " of " +
            std::to_string(stats.devices_wanted) + "\n";
  }
  text += "requests: " + std::to_string(stats.requests) + "\n";
  text += "good answers: " + std::to_string(stats.good) + "\n";
  text += "errors: " + std::to_string(stats.error_total()) + " (";
  for (std::size_t k = 0; k < poll_error_kinds; ++k) {
    // The kinds from tcp_error_kinds_from on are named only when they occurred; those before it
    // are listed even at zero.
    if (k >= tcp_error_kinds_from && stats.errors[k] == 0) continue;
    if (k > 0) text += ", ";
    text += std::string(error_names[k]) + " " + std::to_string(stats.errors[k]);
  }
  text += ")\n";
  text += "abandoned: " + std::to_string(stats.abandoned) + "\n";
  text += "heartbeats: " + std::to_string(stats.heartbeats) + " (" +
          std::to_string(stats.heartbeats_not_shown) + " not shown)\n";
  const auto us = [&](double fraction) { return microseconds_at(stats.round_trips, fraction); };
  char line[160];
  std::snprintf(line, sizeof line, "round trip: p50 %.1f us, p99 %.1f us, max %.1f us\n", us(0.50),
                us(0.99), us(1.0));
  text += line;
  for (const step_stats& step : stats.steps) {
    std::snprintf(line, sizeof line,
                  "step %s: requests %ld, good answers %ld, errors %ld, p50 %.1f us, p99 %.1f us\n",
                  step.name.c_str(), step.requests, step.good, step.errors,
                  microseconds_at(step.round_trips, 0.50), microseconds_at(step.round_trips, 0.99));
    text += line;
  }
  text += "connections: " + std::to_string(stats.connections) + " (" +
          std::to_string(stats.turned_away) + " turned away at --max-devices, " +
          std::to_string(stats.accept_failures) + " accepts failed)\n";
  text += "dropped for unanswered polls: " + std::to_string(stats.devices_dropped) + "\n";
  if (stats.tls_handshakes_failed > 0) {
    text += "TLS handshakes failed: " + std::to_string(stats.tls_handshakes_failed) + "\n";
  }
  text += "log lines dropped: " + std::to_string(stats.log_lines_dropped) + "\n";
  if (stats.transcript_lines_dropped > 0) {
    text += "transcript lines dropped: " + std::to_string(stats.transcript_lines_dropped) + "\n";
  }
  return text;
}

// Returns 0 only for a run that sent at least one request, had every one answered well, lost no
// device and wrote all its output. With 100 requests and 99 good answers it is 1, and so it is
// with no requests at all.
int exit_status(const poll_stats& stats) {
  const bool all_good = stats.requests > 0 && stats.good == stats.requests &&
                        stats.error_total() == 0 && stats.abandoned == 0 &&
                        stats.devices_failed == 0;
  // When no number of devices was asked for, devices_wanted is 0 and this holds by itself.
  const bool complete = stats.devices_completed >= stats.devices_wanted;
  return all_good && complete && !stats.output_failed ? 0 : 1;
}

std::string summary_json(const poll_stats& stats) {
  return summary_json(stats, {});
}

// The ordered kind of JSON keeps keys as they are inserted, so the file's layout follows the order
// of the statements here. "steps" and "thresholds" are left out when there are none.
std::string summary_json(const poll_stats& stats, std::span<const threshold_result> thresholds) {
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  for (const counter_field& c : counter_fields) summary[c.key] = stats.*c.field;
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();
  for (std::size_t k = 0; k < poll_error_kinds; ++k) {
    errors[json_key(error_names[k])] = stats.errors[k];
  }
  summary["errors"] = errors;
  summary["output_failed"] = stats.output_failed;
  summary["duration_s"] = stats.duration_s;
  summary["round_trip_ns"] = histogram_json(stats.round_trips);
  if (!stats.steps.empty()) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const step_stats& step : stats.steps) steps.push_back(step_json(step));
    summary["steps"] = steps;
  }
  if (!thresholds.empty()) {
    nlohmann::ordered_json judged = nlohmann::ordered_json::array();
    for (const threshold_result& t : thresholds) {
      judged.push_back({{"expression", t.expression}, {"actual", t.actual}, {"passed", t.passed}});
    }
    summary["thresholds"] = judged;
  }
  return summary.dump(2) + "\n";
}

// Returns nothing at the first part that is missing or malformed, so a caller never merges half a
// summary. Thresholds are not read back.
std::optional<poll_stats> read_summary_json(std::string_view text, std::string& why) {
  // The false turns parse exceptions off; malformed text gives a discarded value instead, tested
  // next.
  const nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
  if (summary.is_discarded() || !summary.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  poll_stats stats;
  for (const counter_field& c : counter_fields) {
    if (c.may_be_missing && !summary.contains(c.key)) continue;
    if (!read_count(summary, c.key, stats.*c.field, why)) return std::nullopt;
  }
  const auto errors = summary.find("errors");
  if (errors == summary.end() || !errors->is_object()) {
    why = "no \"errors\"";
    return std::nullopt;
  }
  for (std::size_t k = 0; k < poll_error_kinds; ++k) {
    // Summaries written before the TCP framing lack its kinds: they read as 0 there.
    const std::string key = json_key(error_names[k]);
    if (k >= tcp_error_kinds_from && !errors->contains(key)) continue;
    if (!read_count(*errors, key, stats.errors[k], why)) return std::nullopt;
  }
  const auto failed = summary.find("output_failed");
  if (failed == summary.end() || !failed->is_boolean()) {
    why = "no \"output_failed\"";
    return std::nullopt;
  }
  stats.output_failed = failed->get<bool>();
  const auto round_trips = summary.find("round_trip_ns");
  if (round_trips == summary.end() || !round_trips->is_object()) {
    why = "no \"round_trip_ns\"";
    return std::nullopt;
  }
  if (!read_histogram(*round_trips, stats.round_trips, why)) return std::nullopt;
  // Summaries of runs without a plan, or from before the run's length was kept, have neither.
  if (const auto duration = summary.find("duration_s"); duration != summary.end()) {
    if (!duration->is_number() || duration->get<double>() < 0) {
      why = "\"duration_s\" is not a length of time";
      return std::nullopt;
    }
    stats.duration_s = duration->get<double>();
  }
  if (const auto steps = summary.find("steps"); steps != summary.end()) {
    if (!steps->is_array()) {
      why = "\"steps\" is not a list";
      return std::nullopt;
    }
    for (const nlohmann::json& step : *steps) {
      // The step is appended before it is read; if reading fails, the unfinished entry goes away
      // with stats.
      if (!read_step(step, stats.steps.emplace_back(), why)) return std::nullopt;
    }
  }
  return stats;
}

}  // namespace rtusim::rtupoll
